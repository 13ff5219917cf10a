// A paged, sortable, filterable and editable grid over the REST API of a
// Tabrix table (SampleRecord by default). Pages are asked for with START=
// and LIMIT=, the total row count comes with each page, and edits are sent
// with PUT. Works from any origin the server accepts.
(function (global) {
  'use strict';

  var FIELDS = ['ID', 'TimeD', 'Name', 'Question'];
  var EDITABLE = {Name: true, Question: true};

  // Rows of a list answer in either layout: {"values":[{...}],"total":N}, or
  // {"fieldCount":N,"values":[names...,values...],"rowCount":M,"total":T}.
  function rowsOf(answer) {
    var values = answer.values || [];
    if (answer.fieldCount === undefined) return values;
    var n = answer.fieldCount, rows = [];
    for (var r = 1; r <= answer.rowCount; r++) {
      var row = {};
      for (var c = 0; c < n; c++) row[values[c]] = values[r * n + c];
      rows.push(row);
    }
    return rows;
  }

  function idOf(row) { return row.ID !== undefined ? row.ID : row.RowID; }

  // A text as an SQL string literal (quotes doubled).
  function sqlText(text) { return "'" + String(text).replace(/'/g, "''") + "'"; }

  function el(tag, attrs, text) {
    var e = document.createElement(tag);
    for (var k in attrs || {}) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function Grid(container, api, table) {
    this.api = api.replace(/\/+$/, '');
    this.table = table || 'SampleRecord';
    this.start = 0;
    this.limit = 5;
    this.total = 0;
    this.sort = '';
    this.dir = 'ASC';
    this.filter = '';
    this.rows = [];
    this.container = container;
    this.build();
  }

  Grid.prototype.url = function (path) { return this.api + '/' + this.table + (path || ''); };

  Grid.prototype.build = function () {
    var self = this, c = this.container;
    c.classList.add('tabrix-grid');
    c.textContent = '';
    var bar = el('div', {'class': 'toolbar'});
    this.filterInput = el('input', {type: 'search', placeholder: 'Filter by name or question',
                                    'data-role': 'filter'});
    this.filterInput.addEventListener('change', function () {
      self.setFilter(self.filterInput.value);
    });
    this.prevButton = el('button', {'data-role': 'prev'}, '< Previous');
    this.nextButton = el('button', {'data-role': 'next'}, 'Next >');
    this.prevButton.addEventListener('click', function () { self.goTo(self.start - self.limit); });
    this.nextButton.addEventListener('click', function () { self.goTo(self.start + self.limit); });
    this.sizeSelect = el('select', {'data-role': 'size'});
    [5, 10, 25, 50].forEach(function (n) {
      var o = el('option', {value: n}, n + ' rows');
      if (n === self.limit) o.selected = true;
      self.sizeSelect.appendChild(o);
    });
    this.sizeSelect.addEventListener('change', function () {
      self.limit = parseInt(self.sizeSelect.value, 10);
      self.goTo(0);
    });
    this.status = el('span', {'class': 'status', 'data-role': 'status'});
    [this.filterInput, this.prevButton, this.nextButton, this.sizeSelect, this.status]
        .forEach(function (e) { bar.appendChild(e); });
    c.appendChild(bar);
    var t = el('table');
    var head = el('tr');
    FIELDS.forEach(function (f) {
      var th = el('th', {'data-field': f}, f);
      th.addEventListener('click', function () { self.sortBy(f); });
      head.appendChild(th);
    });
    t.appendChild(el('thead')).appendChild(head);
    this.body = t.appendChild(el('tbody'));
    c.appendChild(t);
  };

  Grid.prototype.query = function () {
    var q = '?START=' + this.start + '&LIMIT=' + this.limit + '&SELECT=*';
    if (this.sort) q += '&SORT=' + encodeURIComponent(this.sort) + '&DIR=' + this.dir;
    if (this.filter) {
      var like = sqlText('%' + this.filter + '%');
      q += '&WHERE=' + encodeURIComponent('Name LIKE ' + like + ' OR Question LIKE ' + like);
    }
    return q;
  };

  // Loads the current page; resolves once the table shows it.
  Grid.prototype.load = function () {
    var self = this;
    self.container.setAttribute('data-state', 'loading');
    return fetch(self.url(self.query()), {headers: {Accept: 'application/json'}})
        .then(function (r) {
          // No row at all is answered 404: an empty page.
          if (r.status === 404) return {values: [], total: 0};
          if (!r.ok) throw new Error('HTTP ' + r.status);
          return r.json();
        })
        .then(function (answer) {
          self.rows = rowsOf(answer);
          self.total = answer.total !== undefined ? answer.total : self.rows.length;
          if (self.start >= self.total && self.total > 0) {
            // The last page went away (a filter, rows deleted): show the last one left.
            self.start = Math.floor((self.total - 1) / self.limit) * self.limit;
            return self.load();
          }
          self.render();
        })
        .catch(function (e) { self.fail(e); });
  };

  Grid.prototype.render = function () {
    var self = this;
    this.body.textContent = '';
    this.rows.forEach(function (row) {
      var tr = el('tr', {'data-id': idOf(row)});
      FIELDS.forEach(function (f) {
        var v = f === 'ID' ? idOf(row) : row[f];
        var td = el('td', {'data-field': f}, v === null || v === undefined ? '' : String(v));
        if (EDITABLE[f]) {
          td.classList.add('editable');
          td.addEventListener('dblclick', function () { self.startEdit(td, row, f); });
        }
        tr.appendChild(td);
      });
      self.body.appendChild(tr);
    });
    var ths = this.container.querySelectorAll('th');
    for (var i = 0; i < ths.length; i++) {
      ths[i].classList.remove('sorted-asc', 'sorted-desc');
      if (ths[i].getAttribute('data-field') === this.sort)
        ths[i].classList.add(this.dir === 'ASC' ? 'sorted-asc' : 'sorted-desc');
    }
    var first = this.total ? this.start + 1 : 0;
    var last = Math.min(this.start + this.rows.length, this.total);
    this.status.className = 'status';
    this.status.textContent = 'Rows ' + first + '-' + last + ' of ' + this.total;
    this.prevButton.disabled = this.start <= 0;
    this.nextButton.disabled = this.start + this.limit >= this.total;
    this.container.setAttribute('data-state', 'ready');
  };

  Grid.prototype.fail = function (e) {
    this.status.className = 'status error';
    this.status.textContent = 'Error: ' + e.message;
    this.container.setAttribute('data-state', 'error');
  };

  Grid.prototype.goTo = function (start) {
    this.start = Math.max(0, start);
    return this.load();
  };

  // A click on a header sorts by it; a second click turns the direction.
  Grid.prototype.sortBy = function (field) {
    if (field === 'ID') field = 'RowID';
    this.dir = this.sort === field && this.dir === 'ASC' ? 'DESC' : 'ASC';
    this.sort = field;
    return this.goTo(0);
  };

  Grid.prototype.setFilter = function (text) {
    this.filter = text.trim();
    return this.goTo(0);
  };

  // A double click turns a cell into an input: Enter saves, Escape cancels.
  Grid.prototype.startEdit = function (td, row, field) {
    var self = this;
    if (td.querySelector('input')) return;
    var input = el('input', {type: 'text', 'data-role': 'edit'});
    input.value = row[field] === null || row[field] === undefined ? '' : row[field];
    td.textContent = '';
    td.appendChild(input);
    input.focus();
    var done = false;
    function finish(save) {
      if (done) return;
      done = true;
      if (save && input.value !== row[field]) self.save(idOf(row), field, input.value);
      else self.render();
    }
    input.addEventListener('keydown', function (e) {
      if (e.key === 'Enter') finish(true);
      else if (e.key === 'Escape') finish(false);
    });
    input.addEventListener('blur', function () { finish(true); });
  };

  // Sends one changed field of a row, then shows the page again.
  Grid.prototype.save = function (id, field, value) {
    var self = this, body = {};
    body[field] = value;
    self.container.setAttribute('data-state', 'saving');
    return fetch(self.url('/' + id), {method: 'PUT', body: JSON.stringify(body),
                                      headers: {'Content-Type': 'application/json'}})
        .then(function (r) {
          if (!r.ok) throw new Error('saving row ' + id + ': HTTP ' + r.status);
          return self.load();
        })
        .catch(function (e) { self.fail(e); });
  };

  global.TabrixGrid = {
    create: function (container, api, table) { return new Grid(container, api, table); },
    rowsOf: rowsOf
  };
})(window);
