// Runs before every test file: what one test left in the page's cache never shows in the next.
import { afterEach } from 'vitest';
import { resourceCache } from '../resourceCache';

afterEach(() => resourceCache.drop());
