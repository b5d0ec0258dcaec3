export { AuthProvider, registrationAddress, useAuth, SESSION_CHECK_FAILED, SIGN_IN_FAILED, SIGN_IN_NOT_COMPLETED, type AuthContextValue, type AuthProviderProps, type AuthStatus } from './AuthProvider';
export { ConnectedPage } from './screens';
export type { AuthUser } from './profile';
export { organizationAllowed, parseAllowList } from './allowList';
