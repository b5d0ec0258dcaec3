// A sign-in asked for on the gate's first screen, the one index.html draws before the page's script
// has run (public/boot.js keeps a click on its button, or Enter): the sign-in screen the page
// draws in its place starts it.

declare global {
  interface Window {
    __vantorelleBootSignIn?: boolean;
  }
}

/** Whether a sign-in was asked for before the page took over; true once, then false. */
export function takeBootSignIn(win: Window = window): boolean {
  const asked = win.__vantorelleBootSignIn === true;
  delete win.__vantorelleBootSignIn;
  return asked;
}
