// Which organisations may use the production environment: deployment values
// (manifest/deployment.json) that a release build hands to the page's build
// as VITE_PRODUCTION_ORGANIZATIONS (ids separated by commas or white space),
// after its configure checked that they are UUIDs. A build that sets it admits
// only those ids (none when no valid id is given); a build without it
// (development and end-to-end builds, whose "production" services are the dev
// service) has no gate.
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export function parseAllowList(text: string | undefined): string[] | null {
  if (text === undefined) return null;
  return text
    .split(/[\s,]+/)
    .map((id) => id.trim().toLowerCase())
    .filter((id) => UUID.test(id));
}

export const productionAllowList: readonly string[] | null = parseAllowList(
  (import.meta.env as Record<string, string | undefined>).VITE_PRODUCTION_ORGANIZATIONS,
);

export function organizationAllowed(environment: string, organizationId: string, allowList: readonly string[] | null): boolean {
  if (environment !== 'production' || allowList === null) return true;
  return allowList.includes(organizationId.toLowerCase());
}
