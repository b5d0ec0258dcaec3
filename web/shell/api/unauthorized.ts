/** The window event the API client raises on a 401 and the sign-in gate listens for. */
export const UNAUTHORIZED_EVENT = 'auth:unauthorized';
