// One WebRTC link to another client of the same wallet, negotiated through
// the hub's "signal" messages: a DataChannel, and, when the offering side
// asks for it, a video track from the answering side. Payloads the pages exchange:
//   { kind: "offer", sdp, relay }   relay: true asks the answering side to use relayed candidates too
//   { kind: "answer", sdp }
//   { kind: "candidate", candidate }
export class PeerLink extends EventTarget {
  // hub: a HubConnection; config: { iceServers, relayOnly, receiveVideo, video }.
  // receiveVideo (offering side): ask for the remote side's video; video
  // (answering side): a MediaStreamTrack to send when asked. Events: state,
  // open, close, message, error, track (detail: the MediaStream received).
  constructor(hub, remoteId, { iceServers, relayOnly, receiveVideo = false, video = null }) {
    super();
    this.hub = hub;
    this.remoteId = remoteId;
    this.relayOnly = Boolean(relayOnly);
    this.receiveVideo = receiveVideo;
    this.video = video;
    this.pc = new RTCPeerConnection({ iceServers, iceTransportPolicy: this.relayOnly ? 'relay' : 'all' });
    this.pc.onicecandidate = (e) => {
      if (e.candidate) this.signal({ kind: 'candidate', candidate: e.candidate.toJSON() });
    };
    this.pc.onconnectionstatechange = () => this.emit('state', this.pc.connectionState);
    this.pc.ondatachannel = (e) => this.adopt(e.channel);
    this.pc.ontrack = (e) => this.emit('track', e.streams[0] ?? new MediaStream([e.track]));
    // Signals are handled one at a time, in arrival order: a candidate must
    // not be added before the description it belongs to.
    this.chain = Promise.resolve();
  }

  emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  signal(data) {
    this.hub.send({ type: 'signal', to: this.remoteId, data });
  }

  async offer() {
    this.adopt(this.pc.createDataChannel('console'));
    if (this.receiveVideo) this.pc.addTransceiver('video', { direction: 'recvonly' });
    await this.pc.setLocalDescription(await this.pc.createOffer());
    this.signal({ kind: 'offer', sdp: this.pc.localDescription.sdp, relay: this.relayOnly });
  }

  // Feeds one signal payload from the remote side.
  receive(data) {
    this.chain = this.chain.then(() => this.handle(data)).catch((err) => this.emit('error', String(err)));
    return this.chain;
  }

  async handle(data) {
    if (data?.kind === 'offer') {
      await this.pc.setRemoteDescription({ type: 'offer', sdp: data.sdp });
      // The offer's video section, if any, carries our track back.
      const asked = this.pc.getTransceivers().find((t) => t.receiver.track.kind === 'video');
      if (asked && this.video) {
        await asked.sender.replaceTrack(this.video);
        asked.direction = 'sendonly';
      }
      await this.pc.setLocalDescription(await this.pc.createAnswer());
      this.signal({ kind: 'answer', sdp: this.pc.localDescription.sdp });
    } else if (data?.kind === 'answer') {
      await this.pc.setRemoteDescription({ type: 'answer', sdp: data.sdp });
    } else if (data?.kind === 'candidate') {
      await this.pc.addIceCandidate(data.candidate);
    }
  }

  adopt(channel) {
    this.channel = channel;
    channel.onopen = () => this.emit('open', channel.label);
    channel.onclose = () => this.emit('close', channel.label);
    channel.onmessage = (e) => this.emit('message', e.data);
  }

  send(text) {
    if (this.channel?.readyState !== 'open') return false;
    this.channel.send(text);
    return true;
  }

  // Which way the bytes go, from the selected candidate pair: "relayed" when
  // either end is a TURN allocation, else "direct".
  async path() {
    const stats = await this.pc.getStats();
    let pair = null;
    for (const s of stats.values()) {
      if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId);
    }
    if (!pair) {
      for (const s of stats.values()) {
        if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') pair = s;
      }
    }
    if (!pair) return null;
    const local = stats.get(pair.localCandidateId);
    const remote = stats.get(pair.remoteCandidateId);
    const relayed = local?.candidateType === 'relay' || remote?.candidateType === 'relay';
    return {
      kind: relayed ? 'relayed' : 'direct',
      local: local?.candidateType,
      remote: remote?.candidateType,
      protocol: local?.relayProtocol ?? local?.protocol,
      url: local?.url,
    };
  }

  // The selected pair's round-trip time in milliseconds, and what the video
  // receiver has decoded so far; null fields while unknown.
  async measure() {
    const stats = await this.pc.getStats();
    let rttMs = null;
    let framesDecoded = null;
    for (const s of stats.values()) {
      if (s.type === 'transport' && s.selectedCandidatePairId) {
        const rtt = stats.get(s.selectedCandidatePairId)?.currentRoundTripTime;
        if (rtt !== undefined) rttMs = Math.round(rtt * 1000);
      }
      if (s.type === 'inbound-rtp' && s.kind === 'video') framesDecoded = s.framesDecoded ?? 0;
    }
    return { rttMs, framesDecoded };
  }

  close() {
    this.channel?.close();
    this.pc.close();
  }
}
