'use strict';
// The gateway's page: an overview row and a card per meter, live from
// /api/events, a history plot per meter from /api/meters/ID/history and its
// energy per day or month from /api/meters/ID/energy.
(function () {
  const fields = {};      // key -> {label, unit, decimals, total}
  const meters = {};      // device id -> {state, el, chart, range, quantity, energy...}
  let skew = 0;           // gateway clock minus ours, ms

  const RANGES = [['1 h', 3600], ['24 h', 86400], ['7 d', 604800]];
  // The step of each range: the day from the rows per minute, the week from
  // those per quarter hour, the hour from the records.
  const STEPS = { 3600: '', 86400: '&step=60', 604800: '&step=900' };
  const QUANTITIES = {
    U: { keys: ['ua_v', 'ub_v', 'uc_v'], names: ['A', 'B', 'C'] },
    I: { keys: ['ia_a', 'ib_a', 'ic_a'], names: ['A', 'B', 'C'] },
    P: { keys: ['pa_kw', 'pb_kw', 'pc_kw', 'p_total_kw'], names: ['A', 'B', 'C', 'total'] },
  };
  const COLOURS = ['#e0a100', '#2a9d8f', '#7b5ea7', '#1d2433'];
  const PERIODS = [['Days', 'day'], ['Months', 'month']];
  const BAR = '#3867d6', BAR_MARKED = '#a9bdf0';  // marked: a gap, a reset or not over
  const ROWS = [
    ['U', 'Voltage', ['ua_v', 'ub_v', 'uc_v', 'u_avg_v']],
    ['I', 'Current', ['ia_a', 'ib_a', 'ic_a', 'i_avg_a']],
    ['P', 'Active power', ['pa_kw', 'pb_kw', 'pc_kw', 'p_total_kw']],
    ['PF', 'Power factor', ['pfa', 'pfb', 'pfc', 'pf_total']],
  ];
  const TILES = [['Frequency', 'f_hz'], ['Total power', 'p_total_kw'], ['Energy', 'ep_total_kwh']];
  const OVERVIEW = [['U', 'u_avg_v'], ['I', 'i_avg_a'], ['P', 'p_total_kw'], ['PF', 'pf_total']];
  const SPARK_SECONDS = 3600;
  // Points further apart than this many times their usual spacing are a gap.
  const GAP_INTERVALS = 3;

  // `points` ({x, y}, x ascending) with a null point wherever two are more
  // than `limit` apart, so that the plot leaves a gap there.
  function withGaps(points, limit) {
    const out = [];
    for (const p of points) {
      const last = out.length ? out[out.length - 1] : null;
      if (last && p.x - last.x > limit) out.push({ x: (last.x + p.x) / 2, y: null });
      out.push(p);
    }
    return out;
  }
  // The spacing beyond which points are a gap: a few times the median
  // spacing of `t`, and never less than a few `step_s`.
  function gapLimit(t, stepS) {
    const d = [];
    for (let i = 1; i < t.length; i++) d.push(t[i] - t[i - 1]);
    d.sort((a, b) => a - b);
    const usual = Math.max(d.length ? d[Math.floor(d.length / 2)] : 0, (stepS || 1) * 1000);
    return GAP_INTERVALS * usual;
  }
  // A sparkline's lines on one time base, the hour up to `now`: `points`
  // ({x, y, step}, x ascending) where `step` is a stored point's bucket (ms)
  // and 0 a live one's. Two points are joined unless they are further apart
  // than a few of their steps (live points: their usual spacing), so stored
  // and live points make one line and a gap is where records are missing.
  // Each line is a list of [x, y] in 0..100 by 2..22.
  function sparkLines(points, now, seconds) {
    const from = now - seconds * 1000;
    const pts = points.filter((p) => p.x >= from && p.x <= now && typeof p.y === 'number');
    if (pts.length < 2) return [];
    const live = pts.filter((p) => !p.step).map((p) => p.x);
    const liveLimit = gapLimit(live, 1);
    let lo = Infinity, hi = -Infinity;
    for (const p of pts) { lo = Math.min(lo, p.y); hi = Math.max(hi, p.y); }
    if (hi - lo < 1e-9) { lo -= 1; hi += 1; }
    const lines = [];
    let run = [];
    let last = null;
    for (const p of pts) {
      const limit = Math.max(GAP_INTERVALS * Math.max(p.step, last ? last.step : 0), liveLimit);
      if (last && p.x - last.x > limit) { if (run.length > 1) lines.push(run); run = []; }
      run.push([(p.x - from) / (seconds * 1000) * 100, 22 - (p.y - lo) / (hi - lo) * 20]);
      last = p;
    }
    if (run.length > 1) lines.push(run);
    return lines;
  }
  // Each meter's place in its group: stale, alarmed and not ready before
  // fresh.
  const PROBLEMS = ['stale', 'alarmed', 'not ready', 'fresh'];
  function problem(m) {
    if (m.health === 'stale') return 'stale';
    if (Object.keys(m.alarms || {}).length) return 'alarmed';
    if (m.health === 'fresh') return 'fresh';
    return 'not ready';
  }
  // For the page's own tests in a browser.
  window.kovrinPage = { withGaps, gapLimit, sparkLines, snapshot };

  function showError(text) {
    const e = document.getElementById('error');
    e.textContent = text;
    e.hidden = false;
  }
  window.addEventListener('error', (ev) => showError('Page error: ' + ev.message));

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function format(key, v) {
    const f = fields[key];
    if (typeof v !== 'number' || !f) return '–';
    return v.toFixed(f.decimals);
  }

  function valueCell(td, key) {
    td.dataset.key = key;
    td.append(el('span', 'n', '–'));
    const f = fields[key];
    if (f && f.unit) td.append(el('span', 'u', f.unit));
  }

  function ago(ms) {
    const s = Math.max(0, Math.round((Date.now() + skew - ms) / 1000));
    if (s < 90) return s + ' s ago';
    if (s < 5400) return Math.round(s / 60) + ' min ago';
    return Math.round(s / 3600) + ' h ago';
  }

  // The plug-in's report time ("2027-1-4 9:5:3") as a person reads it:
  // "2027-01-04 09:05:03". A text of another form is shown as it is.
  function paddedTime(text) {
    const t = /^(\d{1,4})-(\d{1,2})-(\d{1,2}) (\d{1,2}):(\d{1,2}):(\d{1,2})$/.exec(text);
    if (!t) return text;
    const p = (i) => t[i].padStart(i === 1 ? 4 : 2, '0');
    return p(1) + '-' + p(2) + '-' + p(3) + ' ' + p(4) + ':' + p(5) + ':' + p(6);
  }

  function title(m) { return m.name || 'Meter ' + m.device_id; }

  function buildRow(m) {
    const row = el('div', 'ov-row');
    row.dataset.device = m.device_id;
    row.tabIndex = 0;
    row.setAttribute('role', 'link');
    const name = el('span', 'ov-name', title(m));
    name.title = title(m) + (m.name ? ' (meter ' + m.device_id + ')' : '');
    const where = el('span', 'ov-loc', m.location || '–');
    if (m.location) where.title = m.location;
    const vals = el('span', 'ov-vals');
    for (const [short, key] of OVERVIEW) {
      const v = el('span', 'ov-v');
      v.append(el('span', 'k', short + ' '));
      valueCell(v, key);
      vals.append(v);
    }
    const spark = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    spark.setAttribute('class', 'spark');
    spark.setAttribute('viewBox', '0 0 100 24');
    spark.setAttribute('preserveAspectRatio', 'none');
    row.append(name, where, el('span', 'badge'), vals, el('span', 'ov-alarms'), spark);
    const open = () => {
      const entry = meters[m.device_id];
      if (entry) entry.el.scrollIntoView({ block: 'start' });
    };
    row.addEventListener('click', open);
    row.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') open(); });
    return row;
  }

  // The total power of the last hour, on the hour's time base, broken
  // where records are missing.
  function drawSpark(entry) {
    const svg = entry.row.querySelector('.spark');
    const now = Date.now() + skew;
    entry.spark = entry.spark.filter((p) => p.x >= now - SPARK_SECONDS * 1000);
    svg.replaceChildren();
    svg.dataset.points = entry.spark.length;
    for (const run of sparkLines(entry.spark, now, SPARK_SECONDS)) {
      const line = document.createElementNS('http://www.w3.org/2000/svg', 'polyline');
      line.setAttribute('points', run.map(([x, y]) => x.toFixed(2) + ',' + y.toFixed(2)).join(' '));
      svg.append(line);
    }
  }

  async function loadSpark(id) {
    const entry = meters[id];
    if (!entry) return;
    let data;
    try {
      const r = await fetch(`api/meters/${id}/history?since=-${SPARK_SECONDS}&fields=p_total_kw&step=60`);
      if (!r.ok) return;  // no history kept: the live points alone
      data = await r.json();
    } catch (err) {
      return;
    }
    if (meters[id] !== entry) return;
    const step = (data.step_s || 0) * 1000;
    const stored = data.t.map((t, i) => ({ x: t, y: data.series.p_total_kw[i], step }));
    const after = stored.length ? stored[stored.length - 1].x : -Infinity;
    entry.spark = stored.concat(entry.spark.filter((p) => p.x > after));
    drawSpark(entry);
  }

  // The card's plot of the history and its energy bars, each with its
  // buttons and a CSV link.
  function buildPlots(m) {
    const bar = el('div', 'plotbar');
    const ranges = el('div', 'group ranges');
    for (const [name, secs] of RANGES) {
      const b = el('button', '', name);
      b.type = 'button';
      b.dataset.range = secs;
      b.addEventListener('click', () => { meters[m.device_id].range = secs; loadHistory(m.device_id); });
      ranges.append(b);
    }
    const qs = el('div', 'group quantities');
    for (const q of Object.keys(QUANTITIES)) {
      const b = el('button', '', q);
      b.type = 'button';
      b.dataset.quantity = q;
      b.addEventListener('click', () => { meters[m.device_id].quantity = q; loadHistory(m.device_id); });
      qs.append(b);
    }
    const csv = el('a', 'csv history-csv', 'CSV');
    csv.title = 'The shown history as CSV';
    bar.append(ranges, qs, el('span', 'note'), csv);
    const plot = el('div', 'plot');
    plot.append(el('canvas'));
    const ebar = el('div', 'plotbar');
    const periods = el('div', 'group periods');
    for (const [name, period] of PERIODS) {
      const b = el('button', '', name);
      b.type = 'button';
      b.dataset.period = period;
      b.addEventListener('click', () => { meters[m.device_id].period = period; loadEnergy(m.device_id); });
      periods.append(b);
    }
    const ecsv = el('a', 'csv energy-csv', 'CSV');
    ecsv.title = 'The energy per period as CSV';
    ebar.append(el('span', 'title', 'Energy'), periods, el('span', 'note'), ecsv);
    const energy = el('div', 'energy');
    energy.append(el('canvas'));
    return [bar, plot, ebar, energy];
  }

  function buildCard(m) {
    const card = el('section', 'card');
    card.dataset.device = m.device_id;
    const top = el('div', 'top');
    top.append(el('h2', '', title(m)));
    if (m.name) top.append(el('span', 'id', 'meter ' + m.device_id));
    if (m.location) top.append(el('span', 'location', m.location));
    top.append(el('span', 'port', m.port), el('span', 'badge'));
    card.append(top, el('div', 'meta'), el('div', 'reason'));
    const table = el('table', 'phases');
    const head = el('tr');
    head.append(el('th', '', ''), el('th', 'pa', 'A'), el('th', 'pb', 'B'), el('th', 'pc', 'C'),
      el('th', '', 'Σ / avg'));
    table.append(head);
    for (const [short, name, keys] of ROWS) {
      const tr = el('tr');
      const th = el('td', '', short);
      th.title = name;
      tr.append(th);
      for (const k of keys) {
        const td = el('td');
        valueCell(td, k);
        tr.append(td);
      }
      table.append(tr);
    }
    const left = el('div', 'live');
    left.append(table);
    const tiles = el('div', 'tiles');
    for (const [name, key] of TILES) {
      const t = el('div', 'tile');
      const v = el('div', 'v');
      valueCell(v, key);
      t.append(el('div', 'k', name), v);
      tiles.append(t);
    }
    left.append(tiles, el('ul', 'alarms'), el('div', 'counters'));
    const [bar, plot, ebar, energy] = buildPlots(m);
    const right = el('div', 'history');
    right.append(bar, plot, ebar, energy);
    const body = el('div', 'body');
    body.append(left, right);
    card.append(body);
    return card;
  }

  function renderRow(entry) {
    const m = entry.state;
    const row = entry.row;
    const badge = row.querySelector('.badge');
    badge.textContent = m.health;
    badge.className = 'badge ' + m.health.replace(' ', '-');
    row.classList.toggle('stale', m.health === 'stale');
    for (const v of row.querySelectorAll('[data-key]'))
      v.querySelector('.n').textContent = format(v.dataset.key, m.values[v.dataset.key]);
    const n = Object.keys(m.alarms).length;
    const alarms = row.querySelector('.ov-alarms');
    alarms.textContent = n ? '⚠ ' + n + (n > 1 ? ' alarms' : ' alarm') : 'no alarm';
    alarms.classList.toggle('on', n > 0);
    const p = problem(m);
    row.dataset.problem = p;
    if (entry.problem !== p) {
      entry.problem = p;
      arrange(row.parentElement);
    }
  }

  // A group's rows, problems first, then by name or id.
  function arrange(group) {
    if (!group) return;
    const rows = [...group.querySelectorAll('.ov-row')];
    const key = (r) => PROBLEMS.indexOf(r.dataset.problem);
    const name = (r) => meters[r.dataset.device] ? title(meters[r.dataset.device].state) : '';
    rows.sort((a, b) => key(a) - key(b) || name(a).localeCompare(name(b), undefined, { numeric: true }));
    for (const r of rows) group.append(r);
  }

  // The site at a glance: the meters by health, the power of the fresh
  // ones, today's energy of those whose day is known.
  function renderSite() {
    const counts = {};
    for (const p of PROBLEMS) counts[p] = 0;
    let power = 0, powered = 0, today = 0, todays = 0, all = 0;
    for (const id in meters) {
      const m = meters[id].state;
      all++;
      counts[problem(m)]++;
      if (m.health === 'fresh' && typeof m.values.p_total_kw === 'number') {
        power += m.values.p_total_kw;
        powered++;
      }
      if (typeof meters[id].today === 'number') { today += meters[id].today; todays++; }
    }
    const site = document.getElementById('site');
    site.hidden = all === 0;
    for (const p of PROBLEMS) {
      const c = site.querySelector('[data-count="' + p + '"]');
      c.querySelector('.n').textContent = counts[p];
      c.classList.toggle('zero', counts[p] === 0);
    }
    site.querySelector('.power .n').textContent = powered ? power.toFixed(2) : '–';
    site.querySelector('.power').title = powered + ' of ' + all + ' meters fresh';
    site.querySelector('.today .n').textContent = todays ? today.toFixed(1) : '–';
    site.querySelector('.today').title = todays + ' of ' + all + ' meters with today\'s readings';
  }

  function render(entry) {
    const m = entry.state;
    const card = entry.el;
    renderRow(entry);
    renderSite();
    const stale = m.health === 'stale';
    const badge = card.querySelector('.badge');
    badge.textContent = m.health;
    badge.className = 'badge ' + m.health.replace(' ', '-');
    card.dataset.health = m.health;
    card.classList.toggle('stale', stale);
    const reason = card.querySelector('.reason');
    reason.hidden = !stale;
    reason.textContent = stale ? 'Values not fresh: ' + (m.last_error || m.status || 'no reply') : '';
    card.dataset.cycles = m.cycles;
    const meta = [];
    meta.push(m.last_cycle_ms ? 'last cycle ' + ago(m.last_cycle_ms) : 'no cycle yet');
    meta.push(m.cycles + ' cycles');
    if (m.updated) meta.push('report of ' + paddedTime(m.updated));
    card.querySelector('.meta').textContent = meta.join(' · ');
    for (const td of card.querySelectorAll('[data-key]')) {
      td.querySelector('.n').textContent = format(td.dataset.key, m.values[td.dataset.key]);
    }
    const list = card.querySelector('.alarms');
    list.replaceChildren();
    const active = Object.values(m.alarms);
    for (const a of active) {
      const li = el('li', 'alarm', '⚠ ' + (a.label || a.text) + ' ');
      li.dataset.signal = a.signal_id;
      li.dataset.cycle = a.cycle;
      li.classList.toggle('last-known', stale);
      li.append(el('small', '', stale
        ? 'last known value ' + (a.shown || a.value) + ' · raised ' + ago(a.ts_ms)
        : 'value ' + (a.shown || a.value) + ' · active since ' + ago(a.ts_ms)));
      list.append(li);
    }
    if (!active.length) list.append(el('li', 'none', 'No active alarms'));
    card.classList.toggle('has-alarm', active.length > 0);
    const c = m.counters;
    const kinds = Object.entries(c.errors_by_kind || {}).filter(([, n]) => n > 0)
      .map(([k, n]) => k.replace('_', ' ') + ' ' + n);
    card.querySelector('.counters').textContent =
      `requests ${c.requests} · replies ${c.replies} · errors ${c.errors}` +
      (kinds.length ? ' (' + kinds.join(', ') + ')' : '') + ` · unanswered ${c.silent}`;
    for (const b of card.querySelectorAll('[data-range]'))
      b.classList.toggle('on', Number(b.dataset.range) === entry.range);
    for (const b of card.querySelectorAll('[data-quantity]'))
      b.classList.toggle('on', b.dataset.quantity === entry.quantity);
    for (const b of card.querySelectorAll('[data-period]'))
      b.classList.toggle('on', b.dataset.period === entry.period);
  }

  // The overview's groups, one per location (in order, the meters without
  // one last), each meter's row in its group.
  function groupsOf(list) {
    const groups = new Map();
    const sorted = [...list].sort((a, b) => (!a.location - !b.location) ||
      a.location.localeCompare(b.location, undefined, { numeric: true }));
    for (const m of sorted) {
      if (!groups.has(m.location)) groups.set(m.location, []);
      groups.get(m.location).push(m);
    }
    return groups;
  }

  function snapshot(data) {
    skew = data.now_ms - Date.now();
    for (const f of data.fields) fields[f.key] = f;
    const main = document.getElementById('meters');
    const overview = el('section', 'overview');
    overview.id = 'overview';
    main.replaceChildren(overview);
    const rows = {};
    for (const [location, list] of groupsOf(data.meters)) {
      const group = el('div', 'ov-group');
      group.dataset.location = location;
      group.append(el('h3', 'ov-head', (location || 'No location') + ' · ' + list.length));
      const body = el('div', 'ov-rows');
      group.append(body);
      overview.append(group);
      for (const m of list) rows[m.device_id] = body;
    }
    for (const m of data.meters) {
      const old = meters[m.device_id];
      if (old && old.chart) old.chart.destroy();
      if (old && old.energyChart) old.energyChart.destroy();
      m.alarms = {};
      for (const a of m.active_alarms) m.alarms[a.signal_id] = a;
      const entry = { state: m, el: buildCard(m), row: buildRow(m), spark: old ? old.spark : [],
        chart: null, energyChart: null,
        range: old ? old.range : 3600, quantity: old ? old.quantity : 'U',
        period: old ? old.period : 'day' };
      meters[m.device_id] = entry;
      rows[m.device_id].append(entry.row);
      render(entry);
      drawSpark(entry);
      loadSpark(m.device_id);
      loadHistory(m.device_id);
      loadEnergy(m.device_id);
      loadToday(m.device_id);
    }
    // The cards in the overview's order.
    for (const r of overview.querySelectorAll('.ov-row')) main.append(meters[r.dataset.device].el);
    for (const g of overview.querySelectorAll('.ov-rows')) arrange(g);
  }

  // Tick labels as fine as the data's span needs.
  function timeLabel(ms, span) {
    const d = new Date(ms);
    const two = (n) => String(n).padStart(2, '0');
    const hm = two(d.getHours()) + ':' + two(d.getMinutes());
    if (span < 600) return hm + ':' + two(d.getSeconds());
    if (span <= 86400) return hm;
    return d.toLocaleDateString([], { month: 'short', day: 'numeric' }) + ' ' + hm;
  }
  function dataSpan(chart) {
    let lo = Infinity, hi = -Infinity;
    for (const ds of chart.data.datasets)
      if (ds.data.length) { lo = Math.min(lo, ds.data[0].x); hi = Math.max(hi, ds.data[ds.data.length - 1].x); }
    return hi > lo ? (hi - lo) / 1000 : 0;
  }

  function makeChart(entry, q, unit) {
    const canvas = entry.el.querySelector('canvas');
    let chart = null;
    chart = new Chart(canvas, {
      type: 'line',
      data: { datasets: QUANTITIES[q].keys.map((k, i) => ({
        label: QUANTITIES[q].names[i], data: [], borderColor: COLOURS[i],
        backgroundColor: COLOURS[i], borderWidth: 1.6, pointRadius: 0, tension: 0,
        spanGaps: false })) },
      options: {
        animation: false, maintainAspectRatio: false, parsing: false, normalized: true,
        interaction: { mode: 'nearest', axis: 'x', intersect: false },
        scales: {
          x: { type: 'linear', ticks: { maxTicksLimit: 6, maxRotation: 0,
            callback: (v) => timeLabel(v, chart ? dataSpan(chart) : 0) }, grid: { color: '#eef1f5' } },
          y: { title: { display: true, text: unit }, grid: { color: '#eef1f5' } },
        },
        plugins: {
          legend: { position: 'bottom', labels: { boxWidth: 12, boxHeight: 2 } },
          tooltip: { callbacks: { title: (items) => items.length ?
            new Date(items[0].parsed.x).toLocaleString() : '' } },
        },
      },
    });
    return chart;
  }

  async function loadHistory(id) {
    const entry = meters[id];
    if (!entry) return;
    render(entry);
    const q = entry.quantity;
    const keys = QUANTITIES[q].keys;
    const note = entry.el.querySelector('.note');
    const query = `api/meters/${id}/history?since=-${entry.range}${STEPS[entry.range] || ''}&fields=${keys.join(',')}`;
    const csv = entry.el.querySelector('.history-csv');
    csv.href = query + '&format=csv';
    csv.download = `meter-${id}-history.csv`;
    let data;
    try {
      const r = await fetch(query);
      if (r.status === 404) { note.textContent = 'no history kept'; return; }
      if (!r.ok) throw new Error('history: HTTP ' + r.status);
      data = await r.json();
    } catch (err) {
      showError('Cannot load the history: ' + err.message);
      return;
    }
    if (meters[id] !== entry || entry.quantity !== q) return;
    if (entry.chart) entry.chart.destroy();
    entry.chart = makeChart(entry, q, fields[keys[0]] ? fields[keys[0]].unit : '');
    entry.chartQuantity = q;
    const limit = gapLimit(data.t, data.step_s);
    entry.gapLimit = limit;
    keys.forEach((k, i) => {
      entry.chart.data.datasets[i].data =
        withGaps(data.t.map((t, p) => ({ x: t, y: data.series[k][p] })), limit);
    });
    entry.chart.update();
    note.textContent = data.t.length ? (data.step_s > 1 ? 'a point every ' + data.step_s + ' s' : 'every record')
      : 'no records in this range yet';
  }

  // Bars of the active energy per period; a period with a gap, a reset or
  // not over yet is drawn lighter and says so in its tooltip.
  async function loadEnergy(id) {
    const entry = meters[id];
    if (!entry) return;
    render(entry);
    const period = entry.period;
    entry.energyAt = Date.now();
    const box = entry.el.querySelector('.energy');
    const note = box.previousElementSibling.querySelector('.note');
    const csv = box.previousElementSibling.querySelector('.energy-csv');
    csv.href = `api/meters/${id}/energy?period=${period}&format=csv`;
    csv.download = `meter-${id}-energy-${period}.csv`;
    let data;
    try {
      const r = await fetch(`api/meters/${id}/energy?period=${period}`);
      if (r.status === 404) { note.textContent = 'no history kept'; entry.energyAt = Infinity; return; }
      if (!r.ok) throw new Error('energy: HTTP ' + r.status);
      data = await r.json();
    } catch (err) {
      showError('Cannot load the energy: ' + err.message);
      return;
    }
    if (meters[id] !== entry || entry.period !== period) return;
    const counter = data.counters[0];
    const values = data.periods.map((p) => p[counter.key]);
    const labels = data.periods.map((p) => period === 'month' ? p.label : p.label.slice(5));
    const marked = data.periods.map((p) => p.marks.length > 0);
    if (entry.energyChart) entry.energyChart.destroy();
    entry.energyChart = new Chart(box.querySelector('canvas'), {
      type: 'bar',
      data: { labels, datasets: [{ label: counter.label, data: values,
        backgroundColor: marked.map((m) => m ? BAR_MARKED : BAR), borderRadius: 2 }] },
      options: {
        animation: false, maintainAspectRatio: false,
        scales: {
          x: { ticks: { maxRotation: 0, autoSkip: true }, grid: { display: false } },
          y: { beginAtZero: true, title: { display: true, text: counter.unit },
            grid: { color: '#eef1f5' } },
        },
        plugins: {
          legend: { display: false },
          tooltip: { callbacks: {
            title: (items) => items.length ? data.periods[items[0].dataIndex].label : '',
            label: (item) => item.raw === null ? 'no readings'
              : item.raw.toFixed(2) + ' ' + counter.unit,
            afterLabel: (item) => data.periods[item.dataIndex].marks.join(', '),
          } },
        },
      },
    });
    if (period === 'day') setToday(entry, data);
    const known = values.filter((v) => v !== null);
    const total = known.reduce((a, v) => a + v, 0);
    box.dataset.bars = known.length;
    entry.energyBars = known.length;
    note.textContent = known.length
      ? `${total.toFixed(2)} ${counter.unit} in ${known.length} ${period}${known.length > 1 ? 's' : ''}`
      : 'no readings yet';
  }

  // Today's active energy: the last day of an energy answer by day.
  function setToday(entry, data) {
    const last = data.periods[data.periods.length - 1];
    const key = data.counters[0].key;
    entry.today = last && typeof last[key] === 'number' ? last[key] : undefined;
    renderSite();
  }

  async function loadToday(id) {
    const entry = meters[id];
    if (!entry || entry.period === 'day') return;
    try {
      const r = await fetch(`api/meters/${id}/energy?period=day&since=-1d`);
      if (r.ok && meters[id] === entry) setToday(entry, await r.json());
    } catch (err) {
      // the next minute tries again
    }
  }

  function livePoint(entry, ts, values) {
    const chart = entry.chart;
    if (!chart) return;
    const keys = QUANTITIES[entry.chartQuantity].keys;
    const first = Date.now() + skew - entry.range * 1000;
    keys.forEach((k, i) => {
      if (typeof values[k] !== 'number') return;
      const data = chart.data.datasets[i].data;
      const last = data.length ? data[data.length - 1] : null;
      if (last && ts - last.x > (entry.gapLimit || Infinity)) data.push({ x: (last.x + ts) / 2, y: null });
      data.push({ x: ts, y: values[k] });
      while (data.length && data[0].x < first) data.shift();
    });
    chart.update('none');
  }

  async function refreshErrors() {
    try {
      const r = await fetch('api/meters');
      if (!r.ok) return;
      for (const m of (await r.json()).meters) {
        const entry = meters[m.device_id];
        if (entry) { entry.state.last_error = m.last_error; render(entry); }
      }
    } catch (err) {
      // the next change tries again
    }
  }

  function connect() {
    const link = document.getElementById('link');
    const es = new EventSource('api/events');
    es.addEventListener('open', () => { link.textContent = 'live'; link.className = 'link live'; });
    es.addEventListener('error', () => {
      link.textContent = 'reconnecting';
      link.className = 'link wait';
      // A stream refused (503: every slot taken) is not tried again by the
      // browser itself.
      if (es.readyState === EventSource.CLOSED) setTimeout(connect, 5000);
    });
    es.addEventListener('meters', (ev) => snapshot(JSON.parse(ev.data)));
    const on = (name, fn) => es.addEventListener(name, (ev) => {
      const d = JSON.parse(ev.data);
      const entry = meters[d.device_id];
      if (entry) { fn(entry, d); render(entry); }
    });
    on('values', (e, d) => {
      e.state.values = d.values;
      e.state.updated = d.updated;
      if (!d.reloaded) {
        livePoint(e, d.ts_ms, d.values);
        if (typeof d.values.p_total_kw === 'number') {
          e.spark.push({ x: d.ts_ms, y: d.values.p_total_kw, step: 0 });
          drawSpark(e);
        }
      }
    });
    on('cycle', (e, d) => {
      e.state.cycles = d.cycles;
      e.state.last_cycle_ms = d.ts_ms;
      e.state.health = d.health;
      e.state.counters = d.counters;
      // The current period grows: its bar follows, every few seconds until
      // it has one, then twice a minute.
      if (Date.now() - (e.energyAt || 0) > (e.energyBars ? 30000 : 3000)) loadEnergy(d.device_id);
    });
    on('status', (e, d) => {
      // The reason a meter went stale is its last error, which the
      // snapshot holds.
      if (d.health === 'stale' && e.state.health !== 'stale') refreshErrors();
      e.state.health = d.health;
    });
    on('alarm', (e, d) => {
      if (d.alarm.state === 'raised') e.state.alarms[d.alarm.signal_id] = d.alarm;
      else delete e.state.alarms[d.alarm.signal_id];
    });
  }

  setInterval(() => { for (const id in meters) render(meters[id]); }, 1000);
  setInterval(() => {
    for (const id in meters) { loadHistory(id); loadEnergy(id); loadSpark(id); loadToday(id); }
  }, 60000);
  connect();
})();
