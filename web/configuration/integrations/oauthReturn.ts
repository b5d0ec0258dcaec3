import { isOAuthProvider, type OAuthProviderId } from '../shared/gitProviders';

/** What the query of an OAuth return says. */
export type OAuthReturn =
  | { kind: 'authorized'; provider: OAuthProviderId; code: string; state: string }
  /** A return that does not authorise: `status` and the query's own `error`, if any. */
  | { kind: 'other'; provider: OAuthProviderId | null; status: string | null; error: string | null };

/** Reads the query of a return (with or without its leading "?"). */
export function parseOAuthReturn(query: string): OAuthReturn {
  const params = new URLSearchParams(query.startsWith('?') ? query.slice(1) : query);
  const status = params.get('status');
  const providerText = (params.get('provider') ?? '').toLowerCase();
  const provider = isOAuthProvider(providerText) ? providerText : null;
  const code = params.get('code') ?? '';
  const state = params.get('state') ?? '';
  if (status === 'authorized' && code !== '' && state !== '' && provider) return { kind: 'authorized', provider, code, state };
  const error = params.get('error');
  return { kind: 'other', provider, status, error: error !== null && error.trim() !== '' ? error : null };
}

/** The key under which a return is completed at most once. */
export const returnKey = (ret: Extract<OAuthReturn, { kind: 'authorized' }>) => `${ret.provider}\n${ret.code}\n${ret.state}`;
