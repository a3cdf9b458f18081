package main

import (
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"runtime"
	"strconv"
	"sync"
	"time"

	"github.com/hashicorp/yamux"

	"relaydouble/frpwire"
)

type frpConfig struct {
	ServerAddr    string `json:"serverAddr"`
	ServerPort    int    `json:"serverPort"`
	TLSServerName string `json:"tlsServerName"`
	TrustedCaPem  string `json:"trustedCaPem"`
	Token         string `json:"token"`
	ProxyName     string `json:"proxyName"`
	RemotePort    int    `json:"remotePort"`
}

// loadConfig reads a bridge configuration, or a lease whose "config" is one.
func loadConfig(path string) (frpConfig, error) {
	var c frpConfig
	b, err := os.ReadFile(path)
	if err != nil {
		return c, err
	}
	var lease struct {
		Config *json.RawMessage `json:"config"`
	}
	if json.Unmarshal(b, &lease) == nil && lease.Config != nil {
		b = *lease.Config
	}
	return c, json.Unmarshal(b, &c)
}

func runFrp(args []string) error {
	fs := flag.NewFlagSet("frp", flag.ExitOnError)
	configFile := fs.String("config", "", "bridge configuration or lease JSON")
	server := fs.String("server", "", "relay HOST:PORT")
	serverName := fs.String("server-name", "relay.test", "expected certificate name, sent as SNI")
	caFile := fs.String("ca", "", "PEM of the only trusted authorities")
	token := fs.String("token", "", "frp token")
	proxyName := fs.String("proxy", "", "proxy name")
	remotePort := fs.Int("remote-port", 0, "public port on the relay")
	local := fs.String("local", "", "local HOST:PORT that visitors reach")
	headByte := fs.Bool("custom-head-byte", false, "send frp's 0x17 byte before the TLS client hello")
	_ = fs.Parse(args)
	var c frpConfig
	if *configFile != "" {
		var err error
		if c, err = loadConfig(*configFile); err != nil {
			return err
		}
	} else {
		host, port, err := net.SplitHostPort(*server)
		if err != nil {
			return err
		}
		pem, err := os.ReadFile(*caFile)
		if err != nil {
			return err
		}
		c.ServerAddr, c.TLSServerName, c.TrustedCaPem = host, *serverName, string(pem)
		c.ServerPort, _ = strconv.Atoi(port)
		c.Token, c.ProxyName, c.RemotePort = *token, *proxyName, *remotePort
	}
	if *local == "" {
		return errors.New("--local is required")
	}
	cl := &frpClient{cfg: c, local: *local, headByte: *headByte}
	// The client ends when its standard input closes, so a test that dies takes it along.
	go func() {
		_, _ = io.Copy(io.Discard, os.Stdin)
		emit("exit", "cause", "stdin-closed")
		os.Exit(0)
	}()
	return cl.run()
}

type frpClient struct {
	cfg      frpConfig
	local    string
	headByte bool
	sess     *yamux.Session
	runID    string
	mu       sync.Mutex
}

func (c *frpClient) dial() (*yamux.Session, error) {
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM([]byte(c.cfg.TrustedCaPem)) {
		return nil, errors.New("no certificate in the trusted CA text")
	}
	addr := net.JoinHostPort(c.cfg.ServerAddr, strconv.Itoa(c.cfg.ServerPort))
	raw, err := net.DialTimeout("tcp", addr, 5*time.Second)
	if err != nil {
		return nil, err
	}
	if c.headByte {
		if _, err := raw.Write([]byte{0x17}); err != nil {
			raw.Close()
			return nil, err
		}
	}
	tc := tls.Client(raw, &tls.Config{MinVersion: tls.VersionTLS12, RootCAs: pool, ServerName: c.cfg.TLSServerName})
	_ = raw.SetDeadline(time.Now().Add(5 * time.Second))
	if err := tc.Handshake(); err != nil {
		raw.Close()
		return nil, fmt.Errorf("tls: %w", err)
	}
	_ = raw.SetDeadline(time.Time{})
	cfg := yamux.DefaultConfig()
	cfg.AcceptBacklog = 256
	cfg.KeepAliveInterval = 30 * time.Second
	cfg.ConnectionWriteTimeout = 10 * time.Second
	cfg.MaxStreamWindowSize = 6 * 1024 * 1024
	cfg.LogOutput = io.Discard
	return yamux.Client(tc, cfg)
}

func (c *frpClient) run() error {
	sess, err := c.dial()
	if err != nil {
		return err
	}
	c.sess = sess
	ctl, err := sess.OpenStream()
	if err != nil {
		return err
	}
	host, _ := os.Hostname()
	ts := time.Now().Unix()
	login := &frpwire.Login{Version: "0.71.0", Hostname: host, Os: runtime.GOOS, Arch: runtime.GOARCH,
		PrivilegeKey: frpwire.PrivilegeKey(c.cfg.Token, ts), Timestamp: ts, PoolCount: 1}
	if err := frpwire.WriteMsg(ctl, frpwire.TypeLogin, login); err != nil {
		return err
	}
	_ = ctl.SetReadDeadline(time.Now().Add(10 * time.Second))
	var resp frpwire.LoginResp
	if err := frpwire.ReadMsg(ctl, frpwire.TypeLoginResp, &resp); err != nil {
		return fmt.Errorf("login response: %w", err)
	}
	_ = ctl.SetReadDeadline(time.Time{})
	if resp.Error != "" {
		emit("login-failed", "error", resp.Error)
		return errors.New("login refused: " + resp.Error)
	}
	c.runID = resp.RunID
	emit("login", "runId", resp.RunID, "version", resp.Version)
	crypt := frpwire.NewCryptoStream(ctl, c.cfg.Token)
	if err := frpwire.WriteMsg(crypt, frpwire.TypeNewProxy, &frpwire.NewProxy{ProxyName: c.cfg.ProxyName,
		ProxyType: "tcp", RemotePort: c.cfg.RemotePort}); err != nil {
		return err
	}
	for {
		f, err := frpwire.ReadFrame(crypt)
		if err != nil {
			emit("control-closed", "error", err.Error())
			return fmt.Errorf("control: %w", err)
		}
		switch f.Type {
		case frpwire.TypeNewProxyResp:
			var m frpwire.NewProxyResp
			_ = json.Unmarshal(f.Body, &m)
			if m.Error != "" {
				emit("proxy-rejected", "proxy", m.ProxyName, "error", m.Error)
			} else {
				emit("proxy", "proxy", m.ProxyName, "remoteAddr", m.RemoteAddr)
			}
		case frpwire.TypeReqWorkConn:
			go c.workConn()
		case frpwire.TypePong:
		default:
			emit("unexpected-message", "type", string(f.Type))
		}
	}
}

func (c *frpClient) workConn() {
	st, err := c.sess.OpenStream()
	if err != nil {
		emit("work-conn-failed", "error", err.Error())
		return
	}
	ts := time.Now().Unix()
	if err := frpwire.WriteMsg(st, frpwire.TypeNewWorkConn, &frpwire.NewWorkConn{RunID: c.runID,
		PrivilegeKey: frpwire.PrivilegeKey(c.cfg.Token, ts), Timestamp: ts}); err != nil {
		st.Close()
		return
	}
	var start frpwire.StartWorkConn
	if err := frpwire.ReadMsg(st, frpwire.TypeStartWorkConn, &start); err != nil {
		st.Close()
		return
	}
	if start.Error != "" || start.ProxyName != c.cfg.ProxyName {
		emit("work-conn-refused", "proxy", start.ProxyName, "error", start.Error)
		st.Close()
		return
	}
	emit("work-conn", "proxy", start.ProxyName, "src", net.JoinHostPort(start.SrcAddr, strconv.Itoa(int(start.SrcPort))))
	lc, err := net.Dial("tcp", c.local)
	if err != nil {
		st.Close()
		return
	}
	var once sync.Once
	done := func() { once.Do(func() { lc.Close(); st.Close() }) }
	go func() { _, _ = io.Copy(lc, st); done() }()
	_, _ = io.Copy(st, lc)
	done()
}
