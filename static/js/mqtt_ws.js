// A small MQTT 3.1.1 client over WebSocket (QoS 0 only): enough for a page to follow status
// topics and send commands on the console's broker.
(function () {
  'use strict';
  const enc = new TextEncoder();
  const dec = new TextDecoder();

  function lengthBytes(n) {
    const out = [];
    do {
      let b = n % 128;
      n = Math.floor(n / 128);
      if (n > 0) b |= 128;
      out.push(b);
    } while (n > 0);
    return out;
  }
  function str(s) {
    const b = enc.encode(s);
    return [b.length >> 8, b.length & 255, ...b];
  }
  function packet(type, body) {
    return new Uint8Array([type, ...lengthBytes(body.length), ...body]);
  }

  class MqttWs {
    // handlers: onConnect(), onMessage(topic, text), onClose()
    constructor(url, options, handlers) {
      this.handlers = handlers || {};
      this.buffer = new Uint8Array(0);
      this.ws = new WebSocket(url, 'mqtt');
      this.ws.binaryType = 'arraybuffer';
      const o = options || {};
      const id = o.clientId || 'web_' + Math.random().toString(36).slice(2, 12);
      let flags = 2;  // clean session
      let payload = str(id);
      if (o.username) { flags |= 128; payload = payload.concat(str(o.username)); }
      if (o.password) { flags |= 64; payload = payload.concat(str(o.password)); }
      const keepAlive = 30;
      this.ws.onopen = () => {
        this.ws.send(packet(0x10, [...str('MQTT'), 4, flags, 0, keepAlive, ...payload]));
        this.ping = setInterval(() => this.ws.send(new Uint8Array([0xc0, 0])), (keepAlive - 5) * 1000);
      };
      this.ws.onmessage = (ev) => this.receive(new Uint8Array(ev.data));
      this.ws.onclose = () => {
        clearInterval(this.ping);
        if (this.handlers.onClose) this.handlers.onClose();
      };
      this.ws.onerror = () => {};
      this.nextId = 1;
    }

    receive(bytes) {
      const all = new Uint8Array(this.buffer.length + bytes.length);
      all.set(this.buffer);
      all.set(bytes, this.buffer.length);
      let at = 0;
      for (;;) {
        let len = 0, mul = 1, i = at + 1;
        for (; i < all.length; i++) {
          len += (all[i] & 127) * mul;
          mul *= 128;
          if (!(all[i] & 128)) break;
        }
        if (i >= all.length || i + 1 + len > all.length) break;
        this.handle(all[at], all.subarray(i + 1, i + 1 + len));
        at = i + 1 + len;
      }
      this.buffer = all.slice(at);
    }

    handle(header, body) {
      const type = header >> 4;
      if (type === 2 && body[1] === 0 && this.handlers.onConnect) this.handlers.onConnect();
      if (type === 3) {
        const tlen = (body[0] << 8) | body[1];
        const topic = dec.decode(body.subarray(2, 2 + tlen));
        const skip = 2 + tlen + (((header >> 1) & 3) > 0 ? 2 : 0);
        if (this.handlers.onMessage) this.handlers.onMessage(topic, dec.decode(body.subarray(skip)));
      }
    }

    subscribe(topic) {
      const id = this.nextId++;
      this.ws.send(packet(0x82, [id >> 8, id & 255, ...str(topic), 0]));
    }

    publish(topic, text, retain) {
      this.ws.send(packet(retain ? 0x31 : 0x30, [...str(topic), ...enc.encode(text)]));
    }

    connected() { return this.ws.readyState === WebSocket.OPEN; }
  }

  // The WebSocket address of the console's broker for this page (`mqtt_config` of a console
  // route); the broker the console names for itself is its host as this browser sees it.
  MqttWs.brokerUrl = function (cfg) {
    const raw = cfg && (location.protocol === 'https:' ? cfg.mqtt_wss_url : cfg.mqtt_ws_url);
    if (!raw) return '';
    try {
      const u = new URL(raw);
      const loopback = ['127.0.0.1', 'localhost', '[::1]'];
      if (loopback.includes(u.hostname) && !loopback.includes(location.hostname)) u.hostname = location.hostname;
      return u.toString();
    } catch (e) {
      return '';
    }
  };

  // The web console's own relay to the broker on this page's origin (logged-in pages only).
  MqttWs.relayUrl = function (cfg) {
    if (!cfg || !cfg.mqtt_relay_path) return '';
    return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + cfg.mqtt_relay_path;
  };

  // A link to the console's broker: its own WebSocket port first and, when that does not answer
  // (a phone, while the broker listens on the console itself only), the web console's relay.
  // handlers: onConnect(client), onMessage(topic, text), onClose() once a link that was up ends
  // or when neither answers.
  MqttWs.open = function (cfg, options, handlers) {
    const h = handlers || {};
    const urls = [MqttWs.brokerUrl(cfg), MqttWs.relayUrl(cfg)].filter((u, i, all) => u && all.indexOf(u) === i);
    let next = 0;
    (function attempt() {
      if (next >= urls.length) {
        if (h.onClose) h.onClose();
        return;
      }
      let up = false;
      let client = null;
      // A port that swallows the connection counts as not answering.
      const patience = setTimeout(() => { if (!up) client.ws.close(); }, 4000);
      client = new MqttWs(urls[next++], options, {
        onConnect() {
          up = true;
          clearTimeout(patience);
          if (h.onConnect) h.onConnect(client);
        },
        onMessage(topic, text) {
          if (h.onMessage) h.onMessage(topic, text);
        },
        onClose() {
          clearTimeout(patience);
          if (!up) attempt();
          else if (h.onClose) h.onClose();
        },
      });
    })();
  };

  window.MqttWs = MqttWs;
})();
