import { z } from 'zod';

// The page runs without 'unsafe-eval': keep zod from compiling validators with
// Function (its probe alone is a policy violation).
z.config({ jitless: true });

export { z };
