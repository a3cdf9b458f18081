// relay-double plays, on loopback, the three outside services that the relay client meets:
// an frp relay server (frps) over TLS and yamux, the control service that signs out leases,
// and the HTTPS gateway that is the lease's public entry. A plain-HTTP admin port scripts
// faults and returns the control service's request log. See README.md beside this program.
package main

import (
	"bufio"
	"flag"
	"fmt"
	"net"
	"os"
	"os/signal"
	"path/filepath"
	"strings"
	"syscall"

	"relaydouble/pki"
)

func main() {
	dir := flag.String("dir", "", "directory for the CA certificates made at start (required)")
	token := flag.String("token", "0123456789abcdef-test-token", "the relay's frp token, also put into every lease")
	flag.Parse()
	if *dir == "" || flag.NArg() != 0 {
		fmt.Fprintln(os.Stderr, "usage: relay-double --dir D [--token T]")
		os.Exit(2)
	}
	if len(*token) < 16 {
		fmt.Fprintln(os.Stderr, "relay-double: the token must be at least 16 bytes")
		os.Exit(2)
	}
	if err := run(*dir, *token); err != nil {
		fmt.Fprintln(os.Stderr, "relay-double:", err)
		os.Exit(1)
	}
}

type certs struct {
	relayCA, controlCA, gatewayCA, otherCA *pki.Authority
}

func makeCerts(dir string) (*certs, error) {
	c := &certs{}
	var err error
	for _, a := range []struct {
		dst  **pki.Authority
		name string
		file string
	}{
		{&c.relayCA, "relay double CA", "relay-ca.pem"},
		{&c.controlCA, "control double CA", "control-ca.pem"},
		{&c.gatewayCA, "gateway double CA", "gateway-ca.pem"},
		{&c.otherCA, "other CA", "other-ca.pem"},
	} {
		if *a.dst, err = pki.NewAuthority(a.name); err != nil {
			return nil, err
		}
		if err = os.WriteFile(filepath.Join(dir, a.file), (*a.dst).PEM, 0o644); err != nil {
			return nil, err
		}
	}
	return c, nil
}

func listen() (net.Listener, int, error) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return nil, 0, err
	}
	return ln, ln.Addr().(*net.TCPAddr).Port, nil
}

func run(dir, token string) error {
	if err := os.MkdirAll(dir, 0o755); err != nil {
		return err
	}
	cs, err := makeCerts(dir)
	if err != nil {
		return err
	}
	faults := newFaults()

	relayLn, relayPort, err := listen()
	if err != nil {
		return err
	}
	controlLn, controlPort, err := listen()
	if err != nil {
		return err
	}
	gatewayLn, gatewayPort, err := listen()
	if err != nil {
		return err
	}
	adminLn, adminPort, err := listen()
	if err != nil {
		return err
	}

	relay, err := newRelay(token, cs, faults)
	if err != nil {
		return err
	}
	control, err := newControl(controlPort, relayPort, gatewayPort, token, cs, faults)
	if err != nil {
		return err
	}
	gateway, err := newGateway(gatewayPort, cs, faults, control)
	if err != nil {
		return err
	}
	admin := &adminServer{faults: faults, relay: relay, control: control}

	go relay.serve(relayLn)
	go control.serve(controlLn)
	go gateway.serve(gatewayLn)
	go admin.serve(adminLn)

	emitLine(map[string]any{"relay": relayPort, "control": controlPort, "gateway": gatewayPort, "admin": adminPort})

	done := make(chan struct{})
	go func() {
		// One command a line; the end of standard input ends the program.
		sc := bufio.NewScanner(os.Stdin)
		for sc.Scan() {
			switch strings.TrimSpace(sc.Text()) {
			case "drop":
				relay.dropAll()
			case "":
			default:
				emit("unknown-command", "line", sc.Text())
			}
		}
		close(done)
	}()
	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGTERM, syscall.SIGINT)
	select {
	case <-done:
		emit("exit", "cause", "stdin-closed")
	case s := <-sig:
		emit("exit", "cause", s.String())
	}
	return nil
}
