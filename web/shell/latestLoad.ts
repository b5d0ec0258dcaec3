// Loads that a newer one overtakes: a list fetched again while its next page is still coming, a
// check started again by a focus, an index built again after a resync. The latest load wins: only
// its answer is applied. The loser still settles: what a load raised while it ran (a spinner, a
// "loading more" mark) is lowered in one place, `settle`, whoever wins, so no flag outlives the
// load that set it and no answer of an older load lands over a newer one.

export interface LoadTicket {
  /** True while no later load of the series has begun and nothing has superseded this one. */
  readonly current: boolean;
}

export interface LoadOutcome<T> {
  /** The answer, when the load is still the latest as it arrives. */
  apply(value: T): void;
  /** The failure, when the load is still the latest as it fails. */
  fail(error: unknown): void;
  /** Runs last, in every case: `current` says whether the load was still the latest. */
  settle?(current: boolean): void;
}

export interface LatestLoad {
  /** Begins a load: every load begun before it is superseded. */
  begin(): LoadTicket;
  /** Supersedes every load under way without beginning one (a reset, another thread, the end of a session). */
  supersede(): void;
  /**
   * Runs `load` as the latest load of the series. Its answer reaches `apply` (its failure `fail`)
   * only while no newer load has begun and nothing has superseded it; `settle` runs after that in
   * every case. A load of several steps asks its ticket between them.
   */
  run<T>(load: (ticket: LoadTicket) => Promise<T>, outcome: LoadOutcome<T>): Promise<void>;
}

export function latestLoad(): LatestLoad {
  let generation = 0;
  const begin = (): LoadTicket => {
    const mine = ++generation;
    return {
      get current() {
        return mine === generation;
      },
    };
  };
  return {
    begin,
    supersede() {
      generation += 1;
    },
    async run<T>(load: (ticket: LoadTicket) => Promise<T>, outcome: LoadOutcome<T>): Promise<void> {
      const ticket = begin();
      let won = false;
      try {
        let value: T;
        try {
          value = await load(ticket);
        } catch (error) {
          won = ticket.current;
          if (won) outcome.fail(error);
          return;
        }
        won = ticket.current;
        if (won) outcome.apply(value);
      } finally {
        outcome.settle?.(won);
      }
    },
  };
}

export interface LatestLoads {
  /** The series of one key (a folder, a file, a repository): its loads overtake each other, not other keys'. */
  of(key: string): LatestLoad;
  /** Supersedes the loads of every key. */
  supersede(): void;
}

/** One series of latest loads per key. */
export function latestLoads(): LatestLoads {
  let series = new Map<string, LatestLoad>();
  return {
    of(key) {
      let one = series.get(key);
      if (!one) {
        one = latestLoad();
        series.set(key, one);
      }
      return one;
    },
    supersede() {
      for (const one of series.values()) one.supersede();
      series = new Map();
    },
  };
}
