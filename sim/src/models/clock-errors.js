// What CLOCKS says when a clock in use has no source: which mux, which source,
// and why that source gives no clock, in words a firmware developer can act on.

const SOURCE_NAMES = {
  rosc: 'the ring oscillator',
  xosc: 'XOSC',
  pll_sys: 'PLL_SYS',
  pll_usb: 'PLL_USB',
  gpin0: 'GPIN0',
  gpin1: 'GPIN1',
  clk_ref: 'clk_ref',
  clk_sys: 'clk_sys',
};

const mhz = (hz) => `${+(hz / 1e6).toFixed(3)} MHz`;

function describeSource(clocks, name) {
  switch (name) {
    case 'rosc':
      return clocks.roscHz > 0 ? `the ring oscillator runs at ${mhz(clocks.roscHz)}` : 'the ring oscillator is disabled (ROSC CTRL.ENABLE 0xD1E)';
    case 'xosc':
      return clocks.board.models?.xosc?.describeState() ?? 'there is no crystal oscillator';
    case 'pll_sys':
    case 'pll_usb':
      return clocks._pll(name)?.describeState() ?? `there is no ${SOURCE_NAMES[name]}`;
    case 'gpin0':
    case 'gpin1':
      return `${SOURCE_NAMES[name]} is not driven on this board`;
    case 'clk_ref':
      return whyStopped(clocks, clocks.refMux, (src) => clocks._refSource(src));
    case null:
    case undefined:
      return 'the selector value is reserved and selects no source';
    default:
      return `${name} gives no clock`;
  }
}

function whyStopped(clocks, mux, sourceOf) {
  const wanted = mux.switching && mux.driving === null ? mux.target : mux.driving;
  const source = sourceOf(wanted);
  const label = source in SOURCE_NAMES ? SOURCE_NAMES[source] : `source ${wanted}`;
  const verb = mux.switching ? 'was switched to' : 'runs from';
  const joiner = source === 'clk_ref' ? ', ' : ', and ';
  return `${mux.name} ${verb} ${label}${joiner}${describeSource(clocks, source)}`;
}

// The sources in use: each glitchless mux's driving source (or the source it
// waits for) and clk_peri's source while it is enabled.
function pathsInUse(clocks) {
  const paths = [];
  for (const [mux, sourceOf] of [
    [clocks.refMux, (src) => clocks._refSource(src)],
    [clocks.sysMux, (src) => clocks._sysSource(src)],
  ]) {
    if (mux === clocks.sysMux && clocks.resussed) continue; // clk_sys runs from clk_ref meanwhile
    const wanted = mux.driving === null ? mux.target : mux.driving;
    paths.push({ consumer: mux.name, source: sourceOf(wanted), switching: mux.switching });
  }
  if (clocks.periEnabled) {
    paths.push({ consumer: 'clk_peri', source: clocks._periSource(), switching: false });
  }
  return paths;
}

/** The error of the run the clock tree is in, or null. */
export function findClockError(clocks) {
  for (const { consumer, source, switching } of pathsInUse(clocks)) {
    if ((source === 'pll_sys' || source === 'pll_usb') && clocks._sourceHz(source) === 0) {
      const what = switching ? 'was switched to' : 'runs from';
      return (
        `CLOCKS: ${consumer} ${what} ${SOURCE_NAMES[source]}, which gives no clock: ` +
        `${describeSource(clocks, source)}. Program the PLL, power it up and wait for CS.LOCK ` +
        `(and clear PWR.POSTDIVPD) before a clock runs from it, and move that clock elsewhere ` +
        `before resetting or reprogramming the PLL.`
      );
    }
  }
  if (clocks.sysHz === 0) {
    return (
      `CLOCKS: clk_sys has no clock, so the core stops: ` +
      `${whyStopped(clocks, clocks.sysMux, (src) => clocks._sysSource(src))}. ` +
      `Start a source and wait until it is stable (XOSC STATUS.STABLE, PLL CS.LOCK) before switching a clock to it.`
    );
  }
  return null;
}
