/** The parts of the signed-in user's profile that access rules read. */
export interface UserLike {
  id?: unknown;
  roles?: unknown;
}

/** The user's roles as lower-case texts; `roles` may be one value or a list. */
export function rolesOf(user: UserLike | null | undefined): string[] {
  const raw = user?.roles;
  const list: unknown[] = Array.isArray(raw) ? raw : raw === undefined || raw === null ? [] : [raw];
  return list.filter((role): role is string => typeof role === 'string').map((role) => role.trim().toLowerCase());
}

const hasRole = (user: UserLike | null | undefined, names: readonly string[]) => rolesOf(user).some((role) => names.includes(role));

/** Organisation administrators install bots and see everyone's automations. */
export function isAdministrator(user: UserLike | null | undefined): boolean {
  return hasRole(user, ['admin', 'administrator']);
}

export function isTeamLead(user: UserLike | null | undefined): boolean {
  return hasRole(user, ['teamlead', 'team_lead']);
}

export function userIdOf(user: UserLike | null | undefined): string | undefined {
  const id = user?.id;
  if (typeof id === 'string' && id !== '') return id;
  if (typeof id === 'number') return String(id);
  return undefined;
}
