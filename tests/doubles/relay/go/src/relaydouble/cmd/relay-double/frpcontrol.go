// One logged-in frp client: its encrypted control stream, its pool of work connections,
// its proxies, and the visitors joined to them.

package main

import (
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net"
	"strconv"
	"sync"
	"time"

	"relaydouble/frpwire"
)

type control struct {
	relay     *relay
	runID     string
	stream    net.Conn
	crypt     *frpwire.CryptoStream
	pool      chan net.Conn
	poolCount int // the login's pool_count, at most maxPoolCount
	proxies   map[string]*proxy
	once      sync.Once
	done      chan struct{} // closed when the control ends
}

type proxy struct {
	name string
	port int
	ln   net.Listener
	ctl  *control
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
	src := v.RemoteAddr().(*net.TCPAddr)
	var wc net.Conn
	var start *frpwire.StartWorkConn
	var err error
	// As frps does, a pooled work connection that the client has ended meanwhile is let go
	// and another one taken, up to the pool's size and one more.
	for i := 0; i < p.ctl.poolCount+1; i++ {
		if wc, err = p.ctl.getWorkConn(); err != nil {
			emit("visitor-dropped", "proxy", p.name, "error", err)
			v.Close()
			return
		}
		start = &frpwire.StartWorkConn{ProxyName: p.name, SrcAddr: src.IP.String(), SrcPort: uint16(src.Port),
			DstAddr: "127.0.0.1", DstPort: uint16(p.port)}
		switch p.ctl.relay.faults.get().StartWorkConn {
		case "other-proxy":
			start.ProxyName = p.name + "-other"
		case "error":
			start = &frpwire.StartWorkConn{Error: "start work connection refused by the relay double"}
		}
		if err = frpwire.WriteMsg(wc, frpwire.TypeStartWorkConn, start); err == nil {
			break
		}
		emit("work-conn-ended", "proxy", p.name, "error", err, "try", i)
		wc.Close()
	}
	if err != nil || start.Error != "" {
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
