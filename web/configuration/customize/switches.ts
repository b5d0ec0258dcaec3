// Switches of a component (on or off for the user) that follow each other faster than the service
// answers. A component's switches go to the service one after another, so it ends on the newest;
// one overtaken while it waits for its turn is not sent at all. The newest switch decides what is
// shown: once accepted it stays, and when refused the component shows what the service last
// accepted. An overtaken switch that fails undoes nothing and tells nothing.
import { latestLoads } from '../../shell';

export interface SwitchOutcome {
  /** The newest switch of the component was accepted. */
  accepted(): void;
  /** The newest switch was refused: `current` is what the service last accepted for the component. */
  refused(current: boolean, error: unknown): void;
}

export interface ComponentSwitches {
  /**
   * Sends a switch of component `id` to `enabled` with `send`, after the switches of it sent
   * before. `shown` is its state before this switch: what the service holds when no switch of it is
   * under way. Resolves once the switch has settled.
   */
  run(id: string, shown: boolean, enabled: boolean, send: () => Promise<unknown>, outcome: SwitchOutcome): Promise<void>;
}

export function componentSwitches(): ComponentSwitches {
  const series = latestLoads();
  // The components with a switch under way: the last one's end, and what the service accepted.
  const underWay = new Map<string, { tail: Promise<void>; accepted: boolean }>();
  return {
    run(id, shown, enabled, send, outcome) {
      const waiting = underWay.get(id);
      const state = waiting ?? { tail: Promise.resolve(), accepted: shown };
      const mine = series.of(id).run(
        async (ticket) => {
          if (waiting) {
            await waiting.tail;
            if (!ticket.current) return;
          }
          await send();
          state.accepted = enabled;
        },
        { apply: () => outcome.accepted(), fail: (error) => outcome.refused(state.accepted, error) },
      );
      state.tail = mine;
      underWay.set(id, state);
      return mine.finally(() => {
        if (state.tail === mine) underWay.delete(id);
      });
    },
  };
}
