/* Kalnor Sorvanta dashboard: the 24-hour chart, the share blocked today and the top lists,
   refreshed from /api/summary every few seconds. */
(function () {
  'use strict';

  var REFRESH_MS = 5000;
  var SLOT_MINUTES = 10; // the chart shows ten-minute bars: readable on a phone
  var chart = null;

  function comma(n) {
    return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  }

  function pad(n) { return n < 10 ? '0' + n : String(n); }

  // Sums the per-minute series into slots that end with the newest minute.
  function slots(series) {
    var n = series.queries.length, out = { labels: [], blocked: [], cached: [], relayed: [], errors: [] };
    // Answers from local names come only once some are defined.
    if (series.local) out.local = [];
    var first = n % SLOT_MINUTES;
    for (var start = first; start < n; start += SLOT_MINUTES) {
      var b = 0, c = 0, r = 0, e = 0, l = 0;
      for (var i = start; i < start + SLOT_MINUTES; i++) {
        b += series.blocked[i]; c += series.cached[i]; r += series.relayed[i];
        e += series.errors[i] + series.timeouts[i];
        if (out.local) l += series.local[i];
      }
      var t = new Date((series.start + start * series.step) * 1000);
      out.labels.push(pad(t.getHours()) + ':' + pad(t.getMinutes()));
      out.blocked.push(b); out.cached.push(c); out.relayed.push(r); out.errors.push(e);
      if (out.local) out.local.push(l);
    }
    return out;
  }

  function localDataset(data) {
    return { type: 'bar', label: 'Local', data: data, backgroundColor: '#5bc0de', stack: 'answers' };
  }

  function drawChart(series) {
    var s = slots(series);
    if (chart) {
      chart.data.labels = s.labels;
      chart.data.datasets[0].data = s.blocked;
      chart.data.datasets[1].data = s.cached;
      chart.data.datasets[2].data = s.relayed;
      chart.data.datasets[3].data = s.errors;
      if (s.local && chart.data.datasets.length < 5) chart.data.datasets.push(localDataset(s.local));
      else if (s.local) chart.data.datasets[4].data = s.local;
      chart.update('none');
      return;
    }
    var canvas = document.getElementById('traffic-chart');
    if (!canvas || typeof Chart === 'undefined') return;
    chart = new Chart(canvas, {
      data: {
        labels: s.labels,
        datasets: [
          { type: 'bar', label: 'Blocked', data: s.blocked, backgroundColor: '#d9534f', stack: 'answers' },
          { type: 'bar', label: 'Cached', data: s.cached, backgroundColor: '#5cb85c', stack: 'answers' },
          { type: 'bar', label: 'Relayed', data: s.relayed, backgroundColor: '#337ab7', stack: 'answers' },
          { type: 'line', label: 'Errors', data: s.errors, borderColor: '#f0ad4e', backgroundColor: '#f0ad4e',
            pointRadius: 0, borderWidth: 2, stack: 'errors' }
        ].concat(s.local ? [localDataset(s.local)] : [])
      },
      options: {
        animation: false,
        maintainAspectRatio: false,
        interaction: { mode: 'index', intersect: false },
        scales: {
          x: { stacked: true, ticks: { maxTicksLimit: 8, maxRotation: 0 } },
          y: { stacked: true, beginAtZero: true, ticks: { precision: 0 } }
        },
        plugins: { legend: { position: 'bottom' } }
      }
    });
  }

  function fillList(id, entries, link) {
    var list = document.getElementById(id);
    if (!list) return;
    while (list.firstChild) list.removeChild(list.firstChild);
    if (!entries.length) {
      var none = document.createElement('div');
      none.className = 'list-group-item text-muted';
      none.textContent = 'Nothing yet';
      list.appendChild(none);
      return;
    }
    entries.forEach(function (e) {
      var item = document.createElement(link ? 'a' : 'div');
      item.className = 'list-group-item';
      if (link) item.href = '/domain/check?d=' + encodeURIComponent(e.name);
      var badge = document.createElement('span');
      badge.className = 'badge';
      badge.textContent = comma(e.count);
      item.appendChild(badge);
      // A client whose host name is known reads "name (address)".
      item.appendChild(document.createTextNode(e.host ? e.host + ' (' + e.name + ')' : e.name));
      list.appendChild(item);
    });
  }

  // The counters above the chart are the page's own badges; they follow the same refresh.
  var BADGES = {
    Queries: '/history/query', BlockedQueries: '/history/blocked', RelayedQueries: '/history/relayed',
    QueryErrors: '/history/errors', RelayedQueryTimeouts: '/history/timeouts', LocalQueries: '/localnames'
  };

  function show(summary) {
    Object.keys(BADGES).forEach(function (name) {
      var badge = document.querySelector('a[href="' + BADGES[name] + '"] .badge');
      if (badge && name in summary.counters) badge.textContent = comma(summary.counters[name]);
    });
    var share = document.getElementById('blocked-share');
    if (share) {
      share.textContent = summary.today.blockedShare.toFixed(1) + '% blocked today (' +
        comma(summary.today.blocked) + ' of ' + comma(summary.today.queries) + ' queries)';
    }
    drawChart(summary.series);
    fillList('top-blocked', summary.top.blocked, true);
    fillList('top-queried', summary.top.queried, true);
    fillList('top-clients', summary.top.clients, false);
  }

  function refresh() {
    if (document.hidden) return;
    fetch('/api/summary', { credentials: 'same-origin', cache: 'no-store' })
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (summary) { if (summary) show(summary); })
      .catch(function () { /* the next refresh tries again */ });
  }

  document.addEventListener('DOMContentLoaded', function () {
    refresh();
    setInterval(refresh, REFRESH_MS);
  });
  document.addEventListener('visibilitychange', refresh);
})();
