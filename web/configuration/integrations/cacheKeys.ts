import { resourceKeys } from '../../shell';

/** The integrations screen's keys in the page's cache: its connections and the organisation's apps. */
export const integrationKeys = resourceKeys('integrations');
