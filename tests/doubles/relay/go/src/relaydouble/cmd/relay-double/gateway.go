package main

import (
	"bufio"
	"crypto/tls"
	"errors"
	"fmt"
	"io"
	"log"
	"net"
	"strconv"
	"strings"
	"time"
)

// The host's internet-mode admission expects requests addressed to it as 127.0.0.1:8787
// with that origin; the gateway is where the public address is turned into the inner one.
const (
	innerHost   = "127.0.0.1:8787"
	innerOrigin = "http://127.0.0.1:8787"
	maxHead     = 64 * 1024
)

type gateway struct {
	port    int
	faults  *faultState
	control *controlService
	leaves  *leafSet
}

func quietLog() *log.Logger { return log.New(io.Discard, "", 0) }

func newGateway(port int, cs *certs, faults *faultState, control *controlService) (*gateway, error) {
	g := &gateway{port: port, faults: faults, control: control}
	var err error
	if g.leaves, err = newLeafSet(cs.gatewayCA, cs.otherCA, "127.0.0.1"); err != nil {
		return nil, err
	}
	return g, nil
}

func (g *gateway) serve(ln net.Listener) {
	conf := &tls.Config{MinVersion: tls.VersionTLS12,
		GetCertificate: func(*tls.ClientHelloInfo) (*tls.Certificate, error) {
			return g.leaves.pick(g.faults.get().GatewayCert), nil
		}}
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go g.handle(tls.Server(c, conf))
	}
}

func (g *gateway) handle(c *tls.Conn) {
	defer c.Close()
	_ = c.SetDeadline(time.Now().Add(10 * time.Second))
	if err := c.Handshake(); err != nil {
		emit("gateway-tls-failed", "error", err)
		return
	}
	_ = c.SetDeadline(time.Time{})
	port := g.control.gatewayTarget()
	if port == 0 {
		emit("gateway-no-lease")
		_, _ = io.WriteString(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
		return
	}
	up, err := net.Dial("tcp", net.JoinHostPort("127.0.0.1", strconv.Itoa(port)))
	if err != nil {
		emit("gateway-upstream-failed", "remotePort", port, "error", err)
		_, _ = io.WriteString(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
		return
	}
	defer up.Close()
	go func() {
		_, _ = io.Copy(c, up)
		c.Close()
	}()
	own := fmt.Sprintf("https://127.0.0.1:%d", g.port)
	br := bufio.NewReader(c)
	for {
		upgraded, err := forwardRequest(br, up, own, port)
		if err != nil {
			return
		}
		if upgraded {
			// A WebSocket (or other upgraded) connection carries raw bytes from here on.
			_, _ = io.Copy(up, br)
			return
		}
	}
}

// forwardRequest copies one request to the upstream with its Host (and its Origin when it
// is the gateway's own) rewritten, its body passed on by length or by chunks.
func forwardRequest(br *bufio.Reader, up io.Writer, own string, port int) (upgraded bool, err error) {
	var head strings.Builder
	size := 0
	var length int64
	chunked := false
	first := true
	method, target, host := "", "", ""
	for {
		line, err := br.ReadString('\n')
		if err != nil {
			return false, err
		}
		size += len(line)
		if size > maxHead {
			return false, errors.New("request head too large")
		}
		if first {
			first = false
			f := strings.Fields(line)
			if len(f) != 3 {
				return false, errors.New("bad request line")
			}
			method, target = f[0], f[1]
			head.WriteString(line)
			continue
		}
		if line == "\r\n" || line == "\n" {
			head.WriteString(line)
			break
		}
		name, value, ok := strings.Cut(line, ":")
		if !ok {
			return false, errors.New("bad header line")
		}
		value = strings.TrimSpace(value)
		switch strings.ToLower(strings.TrimSpace(name)) {
		case "host":
			host = value
			line = "Host: " + innerHost + "\r\n"
		case "origin":
			if strings.EqualFold(value, own) {
				line = "Origin: " + innerOrigin + "\r\n"
			}
		case "content-length":
			if length, err = strconv.ParseInt(value, 10, 64); err != nil || length < 0 {
				return false, errors.New("bad content-length")
			}
		case "transfer-encoding":
			chunked = strings.Contains(strings.ToLower(value), "chunked")
		case "upgrade":
			upgraded = true
		}
		head.WriteString(line)
	}
	emit("gateway-request", "method", method, "target", target, "host", host, "remotePort", port)
	if _, err := io.WriteString(up, head.String()); err != nil {
		return false, err
	}
	if upgraded || method == "CONNECT" {
		return true, nil
	}
	if chunked {
		return false, copyChunked(br, up)
	}
	_, err = io.CopyN(up, br, length)
	return false, err
}

func copyChunked(br *bufio.Reader, up io.Writer) error {
	for {
		line, err := br.ReadString('\n')
		if err != nil {
			return err
		}
		if _, err := io.WriteString(up, line); err != nil {
			return err
		}
		sz, _, _ := strings.Cut(strings.TrimSpace(line), ";")
		n, err := strconv.ParseInt(sz, 16, 64)
		if err != nil || n < 0 {
			return errors.New("bad chunk size")
		}
		if n == 0 {
			for { // trailers, up to the empty line
				t, err := br.ReadString('\n')
				if err != nil {
					return err
				}
				if _, err := io.WriteString(up, t); err != nil {
					return err
				}
				if t == "\r\n" || t == "\n" {
					return nil
				}
			}
		}
		if _, err := io.CopyN(up, br, n+2); err != nil {
			return err
		}
	}
}
