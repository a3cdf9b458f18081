// The relay's listener: the first-byte sniff, TLS, the yamux server session, and the
// first message of each stream, which opens a control or offers a work connection.

package main

import (
	"bytes"
	"crypto/rand"
	"crypto/tls"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"sync"
	"time"

	"github.com/hashicorp/yamux"

	"relaydouble/frpwire"
)

// The frp server's own timings: 10 s for the first message of a stream and for the TLS
// sniff, 10 s for a work connection asked for on behalf of a visitor, at most 5 pooled.
const (
	firstMessageTimeout = 10 * time.Second
	workConnTimeout     = 10 * time.Second
	maxPoolCount        = 5
	serverVersion       = "0.71.0"
	customTLSHeadByte   = 0x17
)

type relay struct {
	token  string
	faults *faultState
	leaves *leafSet

	mu       sync.Mutex
	conns    map[net.Conn]struct{}
	controls map[string]*control // by run id
	proxies  map[string]*proxy   // by name
}

func newRelay(token string, cs *certs, faults *faultState) (*relay, error) {
	r := &relay{token: token, faults: faults, conns: map[net.Conn]struct{}{},
		controls: map[string]*control{}, proxies: map[string]*proxy{}}
	var err error
	if r.leaves, err = newLeafSet(cs.relayCA, cs.otherCA, "relay.test", "127.0.0.1"); err != nil {
		return nil, err
	}
	return r, nil
}

func (r *relay) serve(ln net.Listener) {
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go r.handleConn(c)
	}
}

func (r *relay) track(c net.Conn) bool {
	r.mu.Lock()
	defer r.mu.Unlock()
	r.conns[c] = struct{}{}
	return true
}

func (r *relay) untrack(c net.Conn) {
	r.mu.Lock()
	delete(r.conns, c)
	r.mu.Unlock()
}

// dropAll closes every relay connection at once, as a relay restart would; the yamux
// sessions, control streams and proxy listeners go with them.
func (r *relay) dropAll() {
	r.mu.Lock()
	conns := make([]net.Conn, 0, len(r.conns))
	for c := range r.conns {
		conns = append(conns, c)
	}
	r.mu.Unlock()
	for _, c := range conns {
		c.Close()
	}
	emit("relay-dropped", "connections", len(conns))
}

// prefixConn gives back the sniffed first byte before the rest of the connection.
type prefixConn struct {
	net.Conn
	head []byte
}

func (p *prefixConn) Read(b []byte) (int, error) {
	if len(p.head) > 0 {
		n := copy(b, p.head)
		p.head = p.head[n:]
		return n, nil
	}
	return p.Conn.Read(b)
}

func (r *relay) handleConn(raw net.Conn) {
	r.track(raw)
	defer r.untrack(raw)
	defer raw.Close()
	sw := r.faults.get()
	peer := raw.RemoteAddr().String()
	if sw.Silent {
		// Accept the connection and never answer: the client's TLS handshake must time out.
		emit("relay-silent", "peer", peer)
		_, _ = io.Copy(io.Discard, raw)
		return
	}
	_ = raw.SetReadDeadline(time.Now().Add(firstMessageTimeout))
	first := make([]byte, 1)
	if _, err := io.ReadFull(raw, first); err != nil {
		emit("relay-refused", "peer", peer, "reason", err)
		return
	}
	var conn net.Conn
	tlsConf := &tls.Config{
		MinVersion: tls.VersionTLS12,
		GetCertificate: func(*tls.ClientHelloInfo) (*tls.Certificate, error) {
			return r.leaves.pick(sw.RelayCert), nil
		},
	}
	head := ""
	switch {
	case first[0] == customTLSHeadByte:
		head = "custom-tls"
		conn = tls.Server(raw, tlsConf)
	case first[0] == 0x16:
		head = "tls"
		conn = tls.Server(&prefixConn{Conn: raw, head: first}, tlsConf)
	case sw.AllowPlain:
		head = "plain"
		conn = &prefixConn{Conn: raw, head: first}
	default:
		emit("relay-refused", "peer", peer, "reason", fmt.Sprintf("first byte 0x%02x on a TLS-only server", first[0]))
		return
	}
	if tc, ok := conn.(*tls.Conn); ok {
		if err := tc.Handshake(); err != nil {
			emit("relay-tls-failed", "peer", peer, "head", head, "error", err)
			return
		}
		st := tc.ConnectionState()
		cert := sw.RelayCert
		if cert == "" {
			cert = "good"
		}
		emit("relay-tls", "peer", peer, "head", head, "sni", st.ServerName, "cert", cert,
			"version", tlsVersionName(st.Version))
	} else {
		emit("relay-plain", "peer", peer)
	}
	_ = raw.SetReadDeadline(time.Time{})

	cfg := yamux.DefaultConfig()
	cfg.KeepAliveInterval = sw.keepAlive()
	cfg.MaxStreamWindowSize = 6 * 1024 * 1024
	cfg.LogOutput = io.Discard
	sess, err := yamux.Server(conn, cfg)
	if err != nil {
		emit("relay-mux-failed", "peer", peer, "error", err)
		return
	}
	defer sess.Close()
	emit("relay-session", "peer", peer, "keepAliveMs", cfg.KeepAliveInterval.Milliseconds())
	for {
		st, err := sess.AcceptStream()
		if err != nil {
			emit("relay-session-closed", "peer", peer, "error", err)
			return
		}
		go r.handleStream(st)
	}
}

func (r *relay) handleStream(st net.Conn) {
	_ = st.SetReadDeadline(time.Now().Add(firstMessageTimeout))
	f, err := frpwire.ReadFrame(st)
	if err != nil {
		emit("frame-refused", "where", "first-message", "error", err)
		st.Close()
		return
	}
	_ = st.SetReadDeadline(time.Time{})
	switch f.Type {
	case frpwire.TypeLogin:
		r.handleLogin(st, f.Body)
	case frpwire.TypeNewWorkConn:
		r.handleWorkConn(st, f.Body)
	default:
		emit("frame-refused", "where", "first-message", "error", fmt.Sprintf("message %q cannot open a stream", f.Type))
		st.Close()
	}
}

func randomHex(n int) string {
	b := make([]byte, n)
	_, _ = rand.Read(b)
	return hex.EncodeToString(b)
}

func (r *relay) handleLogin(st net.Conn, body []byte) {
	var m frpwire.Login
	if err := json.Unmarshal(body, &m); err != nil {
		emit("frame-refused", "where", "login", "error", err)
		st.Close()
		return
	}
	emit("login", "version", m.Version, "hostname", m.Hostname, "os", m.Os, "arch", m.Arch,
		"poolCount", m.PoolCount, "runId", m.RunID, "user", m.User, "raw", json.RawMessage(body))
	reject := ""
	if r.faults.get().RejectLogin {
		reject = "login rejected by the relay double"
	} else if !frpwire.CheckPrivilegeKey(r.token, m.Timestamp, m.PrivilegeKey) {
		reject = "token in login doesn't match token from configuration"
	}
	if reject != "" {
		_ = frpwire.WriteMsg(st, frpwire.TypeLoginResp, &frpwire.LoginResp{Version: serverVersion, Error: reject})
		emit("login-rejected", "reason", reject)
		st.Close()
		return
	}
	runID := m.RunID
	if runID == "" {
		runID = randomHex(8)
	}
	pool := m.PoolCount
	if pool > maxPoolCount {
		pool = maxPoolCount
	}
	if pool < 0 {
		pool = 0
	}
	burst := r.faults.get().ReqWorkConnBurst
	ctl := &control{relay: r, runID: runID, stream: st, crypt: frpwire.NewCryptoStream(st, r.token),
		pool: make(chan net.Conn, pool+10+burst), poolCount: pool, proxies: map[string]*proxy{}, done: make(chan struct{})}
	r.mu.Lock()
	old := r.controls[runID]
	r.controls[runID] = ctl
	r.mu.Unlock()
	if old != nil {
		// A client that logs in again with its run id replaces its earlier control.
		old.close("replaced")
	}
	if err := frpwire.WriteMsg(st, frpwire.TypeLoginResp, &frpwire.LoginResp{Version: serverVersion, RunID: runID}); err != nil {
		ctl.close("login-response-failed")
		return
	}
	emit("login-accepted", "runId", runID, "poolCount", pool)
	if r.faults.get().OversizeAfterLogin {
		body := bytes.Repeat([]byte(" "), frpwire.MaxMessageLength+1)
		copy(body, "{}")
		_, _ = ctl.crypt.Write(frpwire.Encode(frpwire.TypeReqWorkConn, body))
		emit("oversize-sent", "runId", runID, "length", len(body))
	}
	for i := 0; i < pool; i++ {
		ctl.reqWorkConn("pool")
	}
	for i := 0; i < burst; i++ {
		ctl.reqWorkConn("burst")
	}
	ctl.readLoop()
}

type proxyState struct {
	Name       string `json:"name"`
	RemotePort int    `json:"remotePort"`
	RunID      string `json:"runId"`
}

func (r *relay) state() map[string]any {
	r.mu.Lock()
	defer r.mu.Unlock()
	proxies := []proxyState{}
	for _, p := range r.proxies {
		proxies = append(proxies, proxyState{p.name, p.port, p.ctl.runID})
	}
	runs := []string{}
	for id := range r.controls {
		runs = append(runs, id)
	}
	return map[string]any{"connections": len(r.conns), "controls": runs, "proxies": proxies}
}
