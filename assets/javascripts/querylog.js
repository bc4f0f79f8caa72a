/* Kalnor Sorvanta web admin, query log page: the live tail adds the newest rows at the top while the page is visible. */
document.addEventListener('DOMContentLoaded', function () {
  'use strict';
  var table = document.getElementById('querylog');
  var toggle = document.getElementById('ql-live');
  if (!table || !toggle || !window.fetch) return;
  var body = table.tBodies[0];
  var filter = table.getAttribute('data-filter');
  var back = table.getAttribute('data-back');
  var newest = table.getAttribute('data-newest') || '0';
  var timer = null;
  var busy = false;

  function cell(row, text, cls) {
    var td = document.createElement('td');
    if (cls) td.className = cls;
    td.textContent = text;
    row.appendChild(td);
    return td;
  }

  function hidden(form, name, value) {
    var input = document.createElement('input');
    input.type = 'hidden';
    input.name = name;
    input.value = value;
    form.appendChild(input);
  }

  function rowOf(r) {
    var tr = document.createElement('tr');
    tr.setAttribute('data-id', r.id);
    cell(tr, r.time, 'ql-time');
    cell(tr, r.client + (r.clientName ? ' (' + r.clientName + ')' : ''), 'ql-client');
    cell(tr, r.name, 'ql-name');
    cell(tr, r.type);
    cell(tr, r.outcome, 'ql-outcome');
    cell(tr, r.upstream);
    cell(tr, r.answer, 'ql-answer');
    cell(tr, r.rcode);
    cell(tr, r.duration);
    cell(tr, r.protocol);
    var actions = cell(tr, '', 'ql-actions');
    var blocked = r.verdict === 'blocked';
    var form = document.createElement('form');
    form.className = 'ql-action';
    form.method = 'POST';
    form.action = blocked ? '/querylog/allow' : '/querylog/block';
    hidden(form, 'domain', r.name);
    hidden(form, 'group', r.group);
    hidden(form, 'back', back);
    var button = document.createElement('button');
    button.type = 'submit';
    button.className = 'btn btn-default btn-xs';
    button.textContent = blocked ? 'Allow' : 'Block';
    form.appendChild(button);
    actions.appendChild(form);
    var why = document.createElement('a');
    why.className = 'btn btn-link btn-xs';
    why.href = '/domain/check?d=' + encodeURIComponent(r.name) + '&client=' + encodeURIComponent(r.client);
    why.textContent = 'Why?';
    actions.appendChild(why);
    return tr;
  }

  function poll() {
    if (busy || document.visibilityState !== 'visible') return;
    busy = true;
    var url = '/querylog/tail?' + (filter ? filter + '&' : '') + 'after=' + encodeURIComponent(newest);
    fetch(url, { credentials: 'same-origin', cache: 'no-store' })
      .then(function (res) { return res.ok ? res.json() : { rows: [] }; })
      .then(function (data) {
        var rows = data.rows || [];
        if (rows.length) {
          newest = String(rows[0].id);
          var empty = document.querySelector('.querylog-empty');
          if (empty) empty.parentNode.removeChild(empty);
        }
        // Rows come newest first: insert the oldest of them first, each above the previous.
        for (var i = rows.length - 1; i >= 0; i--) body.insertBefore(rowOf(rows[i]), body.firstChild);
        while (body.rows.length > 500) body.deleteRow(body.rows.length - 1);
      })
      .catch(function () {})
      .then(function () { busy = false; });
  }

  toggle.addEventListener('change', function () {
    if (timer) clearInterval(timer);
    timer = toggle.checked ? setInterval(poll, 2000) : null;
    if (toggle.checked) poll();
  });
});
