// One WebRTC link to another device, negotiated through the hub's "signal"
// messages: offer, answer and trickled candidates, then a DataChannel.
export class PeerLink {
  constructor(hub, remoteId, config, log) {
    this.hub = hub;
    this.remoteId = remoteId;
    this.log = log;
    this.received = [];
    this.pc = new RTCPeerConnection(config);
    this.pc.onicecandidate = (e) => {
      if (e.candidate) this.signal({ kind: 'candidate', candidate: e.candidate.toJSON() });
    };
    this.pc.onicecandidateerror = (e) => this.log(`ice candidate error ${e.errorCode} ${e.errorText} at ${e.url}`);
    this.pc.oniceconnectionstatechange = () => this.log(`ice ${this.pc.iceConnectionState}`);
    this.pc.onconnectionstatechange = () => this.log(`connection ${this.pc.connectionState}`);
    this.pc.ondatachannel = (e) => this.adopt(e.channel);
    this.opened = new Promise((resolve) => { this.markOpen = resolve; });
    // Signals are handled one at a time and in arrival order: a candidate
    // must not be added before the description it belongs to is set.
    this.chain = Promise.resolve();
    this.onSignal = (msg) => {
      if (msg.type !== 'signal' || msg.from !== remoteId) return;
      this.chain = this.chain.then(() => this.handle(msg.data)).catch((err) => this.log(`signal failed: ${err}`));
    };
    hub.handlers.add(this.onSignal);
  }

  signal(data) {
    this.hub.send({ type: 'signal', to: this.remoteId, data });
  }

  async offer() {
    this.adopt(this.pc.createDataChannel('chat'));
    await this.pc.setLocalDescription(await this.pc.createOffer());
    this.signal({ kind: 'offer', sdp: this.pc.localDescription.sdp });
  }

  async handle(data) {
    if (data.kind === 'offer') {
      await this.pc.setRemoteDescription({ type: 'offer', sdp: data.sdp });
      await this.pc.setLocalDescription(await this.pc.createAnswer());
      this.signal({ kind: 'answer', sdp: this.pc.localDescription.sdp });
    } else if (data.kind === 'answer') {
      await this.pc.setRemoteDescription({ type: 'answer', sdp: data.sdp });
    } else if (data.kind === 'candidate') {
      await this.pc.addIceCandidate(data.candidate);
    } else {
      this.log(`unknown signal ${JSON.stringify(data)}`);
    }
  }

  adopt(channel) {
    this.channel = channel;
    channel.onopen = () => { this.log(`channel ${channel.label} open`); this.markOpen(); };
    channel.onmessage = (e) => { this.log(`channel got ${JSON.stringify(e.data)}`); this.received.push(e.data); };
  }

  async waitOpen(timeoutMs) {
    let timer;
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(
        `DataChannel not open within ${timeoutMs} ms (ice ${this.pc.iceConnectionState})`)), timeoutMs);
    });
    try {
      await Promise.race([this.opened, late]);
    } finally {
      clearTimeout(timer);
    }
  }

  async waitMessage(text, timeoutMs) {
    const until = Date.now() + timeoutMs;
    while (!this.received.includes(text)) {
      if (Date.now() > until) throw new Error(`no ${JSON.stringify(text)} on the channel within ${timeoutMs} ms`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  // The candidate pair the ICE agent selected, with both candidates. The
  // browser refreshes its counters lazily, so a pair that has carried traffic
  // both ways may still read zero for a moment: ask again, for a bounded time.
  //
  // The pair can also change after the last message went out (the agent
  // nominates another relayed pair), leaving the one now selected with bytes
  // received but none sent. A probe on the channel then goes out on the
  // selected pair, so a side that can send shows it.
  async selectedPair(waitMs = 5000) {
    const deadline = Date.now() + waitMs;
    let lastProbe = Date.now();
    for (;;) {
      const pair = await this.pairSnapshot();
      if ((pair && pair.bytesSent > 0 && pair.bytesReceived > 0) || Date.now() >= deadline) return pair;
      if (pair && pair.bytesSent === 0 && this.channel?.readyState === 'open' && Date.now() - lastProbe >= 500) {
        this.channel.send('stats probe');
        lastProbe = Date.now();
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  async pairSnapshot() {
    const stats = await this.pc.getStats();
    let pair = null;
    for (const s of stats.values()) {
      if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId);
    }
    if (!pair) return null;
    const pick = (c) => c && {
      candidateType: c.candidateType, address: c.address, port: c.port, protocol: c.protocol,
      relayProtocol: c.relayProtocol, url: c.url,
    };
    return {
      state: pair.state, bytesSent: pair.bytesSent, bytesReceived: pair.bytesReceived,
      local: pick(stats.get(pair.localCandidateId)), remote: pick(stats.get(pair.remoteCandidateId)),
    };
  }

  close() {
    this.hub.handlers.delete(this.onSignal);
    this.pc.close();
  }
}
