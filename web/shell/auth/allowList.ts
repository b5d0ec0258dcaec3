// Which organisations may use the production environment: deployment values
// given to the page's build as VITE_PRODUCTION_ORGANIZATIONS (ids separated
// by commas or white space). Without them nobody passes the production gate.
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export function parseAllowList(text: string | undefined): string[] {
  return (text ?? '')
    .split(/[\s,]+/)
    .map((id) => id.trim().toLowerCase())
    .filter((id) => UUID.test(id));
}

export const productionAllowList: readonly string[] = parseAllowList(
  (import.meta.env as Record<string, string | undefined>).VITE_PRODUCTION_ORGANIZATIONS,
);

export function organizationAllowed(environment: string, organizationId: string, allowList: readonly string[]): boolean {
  if (environment !== 'production') return true;
  return allowList.includes(organizationId.toLowerCase());
}
