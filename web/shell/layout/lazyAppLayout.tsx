import { preloadable } from '../preloadable';

// The signed-in layout (sidebar, task list, the screens' slots) is a chunk of its own: the page
// starts with what the sign-in screen draws, and the layout loads once the host says a user is
// signed in (before the profile has come back), or when it is first rendered.
const layout = preloadable(() => import('./AppLayout').then((m) => m.AppLayout));

export const AppLayout = layout.Component;
export const preloadAppLayout = layout.preload;
