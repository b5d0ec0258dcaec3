// A tool server's sign-in as the screens that start one draw it: its Connect, then "Opening…" and
// "Waiting for sign-in…" with a Cancel beside it; and, where a Connect was pressed while another
// server's sign-in waits, why nothing happened, with that sign-in's Cancel. The sign-in itself
// belongs to the plugins area.
import { cn } from '../cn';
import { Button } from './button';

export type SignInPhase = 'idle' | 'opening' | 'waiting';

/** What a server's Connect reads while its own sign-in is `phase`. */
export function signInLabel(phase: SignInPhase, idle: string): string {
  switch (phase) {
    case 'idle':
      return idle;
    case 'opening':
      return 'Opening…';
    case 'waiting':
      return 'Waiting for sign-in…';
  }
}

export interface SignInButtonProps {
  /** How far this server's own sign-in is: "idle" while none of it is under way. */
  phase: SignInPhase;
  /** The Connect's text ("Connect", "Connect Linear"). */
  label: string;
  size?: 'xs' | 'sm';
  className?: string;
  onConnect(): void;
  onCancel(): void;
}

export function SignInButton({ phase, label, size = 'sm', className, onConnect, onCancel }: SignInButtonProps) {
  if (phase === 'idle') {
    return (
      <Button size={size} variant="outline" className={className} onClick={onConnect}>
        {label}
      </Button>
    );
  }
  return (
    <span className={cn('inline-flex items-center gap-1', className)}>
      <Button size={size} variant="outline" disabled>
        {signInLabel(phase, label)}
      </Button>
      <Button size={size} variant="ghost" onClick={onCancel}>
        Cancel
      </Button>
    </span>
  );
}

/** A Connect pressed while another server's sign-in waits: its server, where it sits, and why nothing happened. */
export interface RefusedConnect {
  componentId: string;
  /** The place of that Connect, as the one who pressed it named it when starting the sign-in. */
  place: string;
  message: string;
}

/** The sign-in under way as the places with a Connect read it: its server, and the Connect it refused. */
export interface SignInRefusals {
  componentId: string | null;
  refused: RefusedConnect | null;
}

/**
 * Why a Connect at `place` did nothing (of `componentId`, or of any server there), for as long as the
 * sign-in that refused it waits; null when no Connect there was refused. A Connect of the server
 * being signed in to shows that sign-in's progress instead.
 */
export function refusalAt(signIn: SignInRefusals, place: string, componentId?: string): string | null {
  const refused = signIn.refused;
  if (!refused || refused.place !== place || refused.componentId === signIn.componentId) return null;
  return componentId === undefined || refused.componentId === componentId ? refused.message : null;
}

/** Why a Connect did nothing (another sign-in waits), with that sign-in's Cancel. */
export function SignInRefusal({ message, className, onCancel }: { message: string; className?: string; onCancel(): void }) {
  return (
    <span role="alert" className={cn('inline-flex flex-wrap items-center gap-x-2 gap-y-1 text-[12px] text-muted-foreground', className)}>
      {message}
      <Button size="xs" variant="outline" onClick={onCancel}>
        Cancel that sign-in
      </Button>
    </span>
  );
}
