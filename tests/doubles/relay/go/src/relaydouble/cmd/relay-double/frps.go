package main

import (
	"bytes"
	"crypto/rand"
	"crypto/tls"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net"
	"strconv"
	"sync"
	"time"

	"github.com/hashicorp/yamux"

	"relaydouble/frpwire"
	"relaydouble/pki"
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

type control struct {
	relay   *relay
	runID   string
	stream  net.Conn
	crypt   *frpwire.CryptoStream
	pool    chan net.Conn
	proxies map[string]*proxy
	once    sync.Once
	done    chan struct{} // closed when the control ends
}

type proxy struct {
	name string
	port int
	ln   net.Listener
	ctl  *control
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

// leafSet is a service's certificate and the two wrong ones its certificate switch offers.
type leafSet struct {
	good, other, wrong tls.Certificate
}

func newLeafSet(own, other *pki.Authority, names ...string) (*leafSet, error) {
	var l leafSet
	var err error
	if l.good, err = own.Leaf(names...); err != nil {
		return nil, err
	}
	if l.other, err = other.Leaf(names...); err != nil {
		return nil, err
	}
	if l.wrong, err = own.Leaf("wrong-name.test"); err != nil {
		return nil, err
	}
	return &l, nil
}

// pick returns the leaf that the switch names ("", "other-ca" or "wrong-name").
func (l *leafSet) pick(which string) *tls.Certificate {
	switch which {
	case "other-ca":
		return &l.other
	case "wrong-name":
		return &l.wrong
	}
	return &l.good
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
	ctl := &control{relay: r, runID: runID, stream: st, crypt: frpwire.NewCryptoStream(st, r.token),
		pool: make(chan net.Conn, pool+10), proxies: map[string]*proxy{}, done: make(chan struct{})}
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
	ctl.readLoop()
}

func (c *control) reqWorkConn(why string) {
	if err := frpwire.WriteMsg(c.crypt, frpwire.TypeReqWorkConn, &frpwire.ReqWorkConn{}); err == nil {
		emit("req-work-conn", "runId", c.runID, "why", why)
	}
}

func (c *control) readLoop() {
	defer c.close("control-ended")
	for {
		f, err := frpwire.ReadFrame(c.crypt)
		if err != nil {
			if errors.Is(err, frpwire.ErrUnknownType) || errors.Is(err, frpwire.ErrTooLong) || errors.Is(err, frpwire.ErrNegative) {
				emit("frame-refused", "where", "control", "runId", c.runID, "error", err)
			}
			return
		}
		switch f.Type {
		case frpwire.TypeNewProxy:
			var m frpwire.NewProxy
			if json.Unmarshal(f.Body, &m) != nil {
				emit("frame-refused", "where", "new-proxy", "runId", c.runID)
				return
			}
			c.newProxy(&m, f.Body)
		case frpwire.TypePing:
			var m frpwire.Ping
			_ = json.Unmarshal(f.Body, &m)
			pong := &frpwire.Pong{}
			if !frpwire.CheckPrivilegeKey(c.relay.token, m.Timestamp, m.PrivilegeKey) {
				pong.Error = "token in heartbeat doesn't match token from configuration"
			}
			emit("ping", "runId", c.runID, "error", pong.Error)
			_ = frpwire.WriteMsg(c.crypt, frpwire.TypePong, pong)
		case frpwire.TypeCloseProxy:
			var m frpwire.CloseProxy
			_ = json.Unmarshal(f.Body, &m)
			c.closeProxy(m.ProxyName)
		default:
			emit("unexpected-message", "runId", c.runID, "type", string(f.Type))
		}
	}
}

func (c *control) newProxy(m *frpwire.NewProxy, raw []byte) {
	emit("new-proxy", "runId", c.runID, "raw", json.RawMessage(raw))
	resp := &frpwire.NewProxyResp{ProxyName: m.ProxyName}
	fail := func(text string) {
		resp.Error = text
		_ = frpwire.WriteMsg(c.crypt, frpwire.TypeNewProxyResp, resp)
		emit("proxy-rejected", "runId", c.runID, "proxy", m.ProxyName, "error", text)
	}
	if c.relay.faults.get().RejectProxy {
		fail(fmt.Sprintf("new proxy [%s] error: rejected by the relay double", m.ProxyName))
		return
	}
	if m.ProxyType != "tcp" {
		fail(fmt.Sprintf("new proxy [%s] error: proxy type %q is not served here", m.ProxyName, m.ProxyType))
		return
	}
	if m.ProxyName == "" || m.RemotePort < 0 || m.RemotePort > 65535 {
		fail(fmt.Sprintf("new proxy [%s] error: invalid name or port", m.ProxyName))
		return
	}
	c.relay.mu.Lock()
	_, taken := c.relay.proxies[m.ProxyName]
	c.relay.mu.Unlock()
	if taken {
		fail(fmt.Sprintf("new proxy [%s] error: proxy name is already in use", m.ProxyName))
		return
	}
	ln, err := net.Listen("tcp", net.JoinHostPort("127.0.0.1", strconv.Itoa(m.RemotePort)))
	if err != nil {
		fail(fmt.Sprintf("new proxy [%s] error: port unavailable", m.ProxyName))
		return
	}
	p := &proxy{name: m.ProxyName, port: ln.Addr().(*net.TCPAddr).Port, ln: ln, ctl: c}
	c.relay.mu.Lock()
	c.relay.proxies[p.name] = p
	c.proxies[p.name] = p
	c.relay.mu.Unlock()
	resp.RemoteAddr = ":" + strconv.Itoa(p.port)
	if err := frpwire.WriteMsg(c.crypt, frpwire.TypeNewProxyResp, resp); err != nil {
		c.closeProxy(p.name)
		return
	}
	emit("proxy-registered", "runId", c.runID, "proxy", p.name, "remotePort", p.port)
	go p.acceptVisitors()
}

func (c *control) closeProxy(name string) {
	c.relay.mu.Lock()
	p := c.proxies[name]
	delete(c.proxies, name)
	if p != nil && c.relay.proxies[name] == p {
		delete(c.relay.proxies, name)
	}
	c.relay.mu.Unlock()
	if p != nil {
		p.ln.Close()
		emit("proxy-closed", "runId", c.runID, "proxy", name, "remotePort", p.port)
	}
}

func (c *control) close(why string) {
	c.once.Do(func() {
		close(c.done)
		c.stream.Close()
		c.relay.mu.Lock()
		if c.relay.controls[c.runID] == c {
			delete(c.relay.controls, c.runID)
		}
		names := make([]string, 0, len(c.proxies))
		for n := range c.proxies {
			names = append(names, n)
		}
		c.relay.mu.Unlock()
		for _, n := range names {
			c.closeProxy(n)
		}
		for {
			select {
			case wc := <-c.pool:
				wc.Close()
				continue
			default:
			}
			break
		}
		emit("control-closed", "runId", c.runID, "why", why)
	})
}

func (r *relay) handleWorkConn(st net.Conn, body []byte) {
	var m frpwire.NewWorkConn
	if err := json.Unmarshal(body, &m); err != nil {
		st.Close()
		return
	}
	r.mu.Lock()
	ctl := r.controls[m.RunID]
	r.mu.Unlock()
	reject := ""
	switch {
	case ctl == nil:
		reject = "no control connection for this run id"
	case !frpwire.CheckPrivilegeKey(r.token, m.Timestamp, m.PrivilegeKey):
		reject = "token in NewWorkConn doesn't match token from configuration"
	}
	if reject != "" {
		_ = frpwire.WriteMsg(st, frpwire.TypeStartWorkConn, &frpwire.StartWorkConn{Error: "invalid NewWorkConn: " + reject})
		emit("work-conn-rejected", "runId", m.RunID, "reason", reject)
		st.Close()
		return
	}
	select {
	case ctl.pool <- st:
		emit("work-conn", "runId", m.RunID, "pooled", len(ctl.pool))
	default:
		emit("work-conn-rejected", "runId", m.RunID, "reason", "pool full")
		st.Close()
	}
}

// getWorkConn takes a pooled work connection or asks the client for one and waits, then
// asks for one more so that the pool is refilled, as frps does.
func (c *control) getWorkConn() (net.Conn, error) {
	var wc net.Conn
	select {
	case wc = <-c.pool:
	default:
		c.reqWorkConn("visitor")
		select {
		case wc = <-c.pool:
		case <-c.done:
			return nil, errors.New("control closed")
		case <-time.After(workConnTimeout):
			return nil, errors.New("timeout trying to get work connection")
		}
	}
	c.reqWorkConn("refill")
	return wc, nil
}

func (p *proxy) acceptVisitors() {
	for {
		v, err := p.ln.Accept()
		if err != nil {
			return
		}
		go p.serveVisitor(v)
	}
}

func (p *proxy) serveVisitor(v net.Conn) {
	wc, err := p.ctl.getWorkConn()
	if err != nil {
		emit("visitor-dropped", "proxy", p.name, "error", err)
		v.Close()
		return
	}
	src := v.RemoteAddr().(*net.TCPAddr)
	start := &frpwire.StartWorkConn{ProxyName: p.name, SrcAddr: src.IP.String(), SrcPort: uint16(src.Port),
		DstAddr: "127.0.0.1", DstPort: uint16(p.port)}
	switch p.ctl.relay.faults.get().StartWorkConn {
	case "other-proxy":
		start.ProxyName = p.name + "-other"
	case "error":
		start = &frpwire.StartWorkConn{Error: "start work connection refused by the relay double"}
	}
	if err := frpwire.WriteMsg(wc, frpwire.TypeStartWorkConn, start); err != nil || start.Error != "" {
		emit("visitor-dropped", "proxy", p.name, "error", fmt.Sprint(err, start.Error))
		wc.Close()
		v.Close()
		return
	}
	emit("visitor", "proxy", p.name, "peer", v.RemoteAddr().String(), "startProxyName", start.ProxyName)
	up, down := join(v, wc)
	emit("visitor-closed", "proxy", p.name, "bytesIn", up, "bytesOut", down)
}

// join copies both ways and, when either direction ends, closes both connections.
func join(a, b net.Conn) (aToB, bToA int64) {
	var once sync.Once
	closeBoth := func() { once.Do(func() { a.Close(); b.Close() }) }
	done := make(chan int64, 1)
	go func() {
		n, _ := io.Copy(b, a)
		closeBoth()
		done <- n
	}()
	bToA, _ = io.Copy(a, b)
	closeBoth()
	aToB = <-done
	return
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

func tlsVersionName(v uint16) string {
	switch v {
	case tls.VersionTLS12:
		return "TLS 1.2"
	case tls.VersionTLS13:
		return "TLS 1.3"
	}
	return fmt.Sprintf("0x%04x", v)
}
