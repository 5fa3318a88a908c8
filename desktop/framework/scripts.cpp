// The framework's page scripts. The bridge runs in the private world that
// holds the channel; the global API runs in the page's world and reaches the
// bridge through a detached text node that only these two scripts hold. The
// node is handed over by an event on the top document, which no frame of
// another origin can touch.
#include "desktop/framework/app_internal.hpp"

namespace velquin::framework::internal {

// Builds the private world's half of the channel. `take` accepts the first detached text node
// offered and then stops listening, so a later offer cannot replace it. A 'c' event on the node
// means that its data holds a call; `back` overwrites that data with the reply and fires 'r'.
// Events are dispatched synchronously, so the call is read before a reply can replace it.
std::string bridge_script(std::string_view unavailable) {
  std::string s = R"JS((function () {
  // The web-process extension's function; it is given to this world only in
  // the top frame of one of our pages.
  var post = typeof window.velquin_ipc === 'function' ? window.velquin_ipc : null;
  if (window.top !== window) return;
  var unavailable = )JS";
  // Dumped as JSON, the text becomes a complete JavaScript string literal with its quotes escaped:
  // no "ipc" is written as "no \"ipc\"".
  s += Json(std::string(unavailable)).dump();
  // Without `post`, each call is answered by `failed` with the `unavailable` text, so the page's
  // promise is rejected instead of hanging. If the message cannot be parsed the reply has a null
  // id, which matches no call on the page's side.
  s += R"JS(;
  // The page's API hands over a private text node once; calls and replies
  // then pass through it: its data holds the message, and one reused event
  // each way keeps a call free of event and value copies.
  var node = null;
  var replied = new Event('r');
  var back = function (text) {
    node.data = text;
    node.dispatchEvent(replied);
  };
  var failed = function (msg, why) {
    var id = null;
    try { id = JSON.parse(msg).id; } catch (_) {}
    back(JSON.stringify({ id: id, ok: false, error: String(why) }));
  };
  var take = function (e) {
    var t = e.relatedTarget;
    if (node || !t || t.nodeType !== Node.TEXT_NODE || t.isConnected) return;
    node = t;
    node.addEventListener('c', function () {
      var msg = node.data;
      if (post) post(msg, back, failed); else failed(msg, unavailable);
    });
    document.removeEventListener('__velquin_channel', take);
  };
  document.addEventListener('__velquin_channel', take);
  // The page's API may already be waiting for us.
  document.dispatchEvent(new Event('__velquin_bridge'));
})();)JS";
  return s;
}

// Builds the page world's half. A second run in the same page returns at once, which keeps the
// pending calls and handlers of the first. The script offers its node immediately and again when
// the bridge announces itself, so the two scripts may run in either order.
std::string global_api_script(bool with_global) {
  // `invoke` stores its promise before firing 'c', because a reply can arrive within that dispatch
  // and would otherwise find no entry. Ids are the prefix plus a counter, such as "k3f-1" then
  // "k3f-2", and an entry is removed before it settles, so a repeated reply is ignored. `listen`
  // likewise stores its handler before asking, and removes it if the request fails. In `once` the
  // event may come before the unlisten function is known; `fired` then makes the later step
  // unlisten. `dispatch` rethrows a handler's error from a timer, so its own caller is not
  // interrupted.
  std::string s = R"JS((function () {
  if (window.__VELQUIN_INTERNALS__) return;
  var pending = new Map();
  var prefix = Math.random().toString(36).slice(2) + '-';
  var next = 1;
  var handlers = new Map();
  var nextHandler = 1;
  // The private node the bridge talks through; no other script sees it.
  var node = document.createTextNode('');
  var call = new Event('c');
  node.addEventListener('r', function () {
    var m;
    try { m = JSON.parse(node.data); } catch (_) { return; }
    var p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(m.error);
  });
  // Whichever of the two scripts runs second completes the handover.
  var offer = function () {
    document.dispatchEvent(new MouseEvent('__velquin_channel', { relatedTarget: node }));
  };
  document.addEventListener('__velquin_bridge', offer);
  offer();
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = prefix + (next++);
      var msg;
      try {
        msg = JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (err) {
        reject(String(err));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      node.data = msg;
      node.dispatchEvent(call);
    });
  }
  function listen(event, handler, options) {
    var hid = nextHandler++;
    handlers.set(hid, handler);
    var target = options && options.target !== undefined ? options.target : null;
    return invoke('plugin:event|listen', { event: event, target: target, handler: hid }).then(function (eventId) {
      return function unlisten() {
        handlers.delete(hid);
        return invoke('plugin:event|unlisten', { event: event, eventId: eventId });
      };
    }, function (err) {
      handlers.delete(hid);
      throw err;
    });
  }
  function once(event, handler, options) {
    var un = null;
    var fired = false;
    return listen(event, function (e) {
      if (fired) return;
      fired = true;
      if (un) un();
      handler(e);
    }, options).then(function (u) { un = u; if (fired) u(); return u; });
  }
  Object.defineProperty(window, '__VELQUIN_INTERNALS__', {
    value: Object.freeze({
      invoke: invoke,
      listen: listen,
      // A page function the framework may call later (menu choices, ...).
      callback: function (fn) {
        var hid = nextHandler++;
        handlers.set(hid, fn);
        return hid;
      },
      dispatch: function (hid, e) {
        var f = handlers.get(hid);
        if (f) { try { f(e); } catch (err) { setTimeout(function () { throw err; }); } }
      }
    })
  });
)JS";
  // Without the global, `__VELQUIN_INTERNALS__` is still defined and offers `invoke` and `listen`.
  // The optional part is added inside the still open function, since it uses that function's local
  // names.
  if (with_global) {
    s += R"JS(  window.__VELQUIN__ = {
    core: { invoke: invoke },
    event: {
      listen: listen,
      once: once,
      emit: function (event, payload) { return invoke('plugin:event|emit', { event: event, payload: payload }); },
      emitTo: function (target, event, payload) {
        return invoke('plugin:event|emit_to', { target: target, event: event, payload: payload });
      }
    }
  };
)JS";
  }
  // Closes and calls the function opened in the first part, so it must come after the optional
  // block.
  s += "})();";
  return s;
}

}  // namespace velquin::framework::internal
