import { apiClient } from '../api/apiClient';
import { apiRoutes } from '../api/apiRoutes';
import { z } from '../../client/zod';

const optionalText = z.string().nullish().catch(null);

export const authUserSchema = z
  .object({
    id: z.union([z.string(), z.number().transform(String)]),
    displayName: optionalText,
    email: optionalText,
    avatarUrl: optionalText,
    organizationId: z.union([z.string(), z.number().transform(String)]).nullish().catch(null),
  })
  .loose();

/** The signed-in user's profile, as the server gives it. */
export type AuthUser = z.infer<typeof authUserSchema>;

/** GETs the current user; the profile is the answer's `result`. */
export async function loadProfile(): Promise<AuthUser> {
  const { data } = await apiClient.get<{ result?: unknown }>(apiRoutes.currentUser);
  return authUserSchema.parse(data.result);
}
