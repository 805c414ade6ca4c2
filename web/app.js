// The stand-in page: shows who is running, and lets a person call any command
// through the bridge (window.__KELO__.invoke) and watch the events that arrive
// (window.__KELO__.event.listen, or the bridge's own listen). Every answer and
// event is also written to the console as one line beginning "[kelo-page] ",
// followed by JSON.
(function () {
  'use strict';

  var bridge = window.__KELO__;
  var hasBridge = !!(bridge && typeof bridge.invoke === 'function');
  var logList = document.getElementById('log');

  function show(kind, title, value) {
    var line = { kind: kind, title: title, value: value === undefined ? null : value };
    try { console.log('[kelo-page] ' + JSON.stringify(line)); } catch (e) { console.log('[kelo-page] ' + title); }
    var li = document.createElement('li');
    li.className = kind;
    var text;
    try { text = typeof value === 'string' ? value : JSON.stringify(value); } catch (e) { text = String(value); }
    li.textContent = title + ' → ' + text;
    logList.insertBefore(li, logList.firstChild);
  }

  function call(name, args) {
    if (!hasBridge) {
      show('failed', name, 'the native bridge is not available on this page');
      return Promise.reject(new Error('no bridge'));
    }
    return Promise.resolve()
      .then(function () { return bridge.invoke(name, args || {}); })
      .then(function (value) { show('ok', name, value); return value; },
            function (error) { show('failed', name, error && error.message ? error.message : error); throw error; });
  }

  // Through the event interface where the page has it, so that the program
  // knows of the listener (a deep link handed over while the page loaded
  // comes to it then); else through the bridge alone.
  var listening = {};
  function listen(name) {
    if (!hasBridge || typeof bridge.listen !== 'function' || listening[name]) return;
    listening[name] = true;
    function handler(event) {
      show('event', name, event && event.payload !== undefined ? event.payload : event);
    }
    try {
      if (bridge.event && typeof bridge.event.listen === 'function')
        bridge.event.listen(name, handler).catch(function (e) { show('failed', 'listen ' + name, String(e)); });
      else
        bridge.listen(name, handler);
    } catch (e) {
      show('failed', 'listen ' + name, String(e));
    }
  }

  window.keloPage = { call: call, listen: listen };

  // Who am I.
  var label = hasBridge && (bridge.windowLabel || bridge.label);
  if (!label) label = new URLSearchParams(location.search).get('window') || '';
  document.getElementById('window-label').textContent = label;
  document.getElementById('pet-label').textContent = label;
  var isPet = label === 'pet';
  if (isPet) document.documentElement.classList.add('pet');
  document.getElementById('bridge-state').textContent = hasBridge
    ? 'Native bridge connected.'
    : 'No native bridge: this page is open outside the program.';

  document.getElementById('call-form').addEventListener('submit', function (e) {
    e.preventDefault();
    var name = document.getElementById('call-name').value.trim();
    var raw = document.getElementById('call-args').value.trim();
    var args = {};
    if (raw) {
      try { args = JSON.parse(raw); } catch (err) { show('failed', name, 'arguments are not JSON: ' + err.message); return; }
    }
    call(name, args).catch(function () {});
  });
  document.getElementById('listen-form').addEventListener('submit', function (e) {
    e.preventDefault();
    listen(document.getElementById('listen-name').value.trim());
  });
  document.getElementById('clear-log').addEventListener('click', function () { logList.textContent = ''; });

  if (!hasBridge) return;

  ['app:close-requested', 'app:main-window-visibility', 'app:main-window-restored', 'app:update-notification-clicked',
   'pet:closed', 'pet:link', 'pet:visibility', 'pet:takeover', 'bwk:notification-action', 'live-upload-progress',
   'deep-link://new-url'].forEach(listen);

  call('greet', { name: 'Kelo' }).then(function (text) {
    document.getElementById('greeting').textContent = text;
  }, function () {});
  call('plugin:app|name', {}).then(function (name) {
    document.getElementById('product').textContent = name;
    document.getElementById('pet-product').textContent = name;
  }, function () {});
  call('plugin:app|version', {}).then(function (version) {
    document.getElementById('version').textContent = 'v' + version;
  }, function () {});
  call('get_titlebar_metrics', {}).catch(function () {});

  // The companion window stays hidden until its page says it is ready.
  if (isPet) {
    var ready = function () { call('pet_window_ready', {}).catch(function () {}); };
    if (document.readyState === 'complete') ready();
    else window.addEventListener('load', ready);
  }
})();
