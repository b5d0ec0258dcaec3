// What the bridge page and the bare page share: the statistics and the fine clock of their round
// trips, and the round trips themselves in alternating blocks. Loaded before either page's script.
(function () {
  'use strict';
  var ROUND_TRIPS = 10000;
  var WARMUP = 500;

  function stats(samples) {
    var sorted = Array.from(samples).sort(function (a, b) { return a - b; });
    var at = function (q) { return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]; };
    var sum = 0;
    for (var i = 0; i < sorted.length; i++) sum += sorted[i];
    return { count: sorted.length, median_ms: at(0.5), p99_ms: at(0.99), min_ms: sorted[0],
             max_ms: sorted[sorted.length - 1], mean_ms: sum / sorted.length };
  }

  function median(values) {
    var s = values.slice().sort(function (a, b) { return a - b; });
    return s[Math.floor(s.length / 2)];
  }

  // performance.now() is coarsened here (1 ms steps on a page that is not cross-origin
  // isolated), too coarse for sub-millisecond calls. Each call therefore starts right on a clock
  // step, and once it has finished the page spins to the next step: the spin count, against the
  // calibrated spins per step, gives how far into its last step the call ended.
  var clock = (function () {
    function spin() {
      var t = performance.now(), n = 0;
      while (performance.now() === t) n++;
      return n;
    }
    var steps = [], spins = [];
    spin();
    for (var k = 0; k < 41; k++) {
      var before = performance.now();
      spins.push(spin());
      steps.push(performance.now() - before);
    }
    var step = median(steps);
    var perStep = median(spins);
    var fine = step < 0.005;
    return {
      step_ms: step,
      spins_per_step: perStep,
      // Waits for a clock step and returns its time.
      edge: function () {
        if (fine) return performance.now();
        spin();
        return performance.now();
      },
      // Time since `start` (a value from edge()), ending the current step.
      since: function (start) {
        var end = performance.now();
        if (fine) return { ms: end - start, next: end };
        var left = Math.min(1, spin() / perStep);
        return { ms: end - start + step * (1 - left), next: performance.now() };
      }
    };
  })();

  // Round trips by each path in alternating blocks, so that a machine that gets busier during the
  // run weighs on every path alike.
  async function roundTrips(paths) {
    var BLOCKS = 5;
    var perBlock = ROUND_TRIPS / BLOCKS;
    var names = Object.keys(paths);
    var times = {}, walls = {};
    names.forEach(function (name) { times[name] = new Float64Array(ROUND_TRIPS); walls[name] = 0; });
    for (var w = 0; w < WARMUP; w++) for (var k = 0; k < names.length; k++) await paths[names[k]](w);
    for (var block = 0; block < BLOCKS; block++) {
      for (var p = 0; p < names.length; p++) {
        var name = names[p], call = paths[name];
        var wall0 = performance.now();
        var start = clock.edge();
        for (var j = 0; j < perBlock; j++) {
          var i = block * perBlock + j;
          var answer = await call(i);
          var took = clock.since(start);
          times[name][i] = took.ms;
          start = took.next;
          if (!answer || answer.n !== i) throw new Error(name + ' answered ' + JSON.stringify(answer));
        }
        walls[name] += performance.now() - wall0;
      }
    }
    var out = {};
    names.forEach(function (name) {
      var result = stats(times[name]);
      result.clock_step_ms = clock.step_ms;
      result.spins_per_step = clock.spins_per_step;
      result.wall_ms = walls[name];
      out[name] = result;
    });
    return out;
  }

  Object.defineProperty(window, '__benchCommon', {
    value: Object.freeze({ median: median, roundTrips: roundTrips }),
    configurable: false, writable: false
  });
})();
