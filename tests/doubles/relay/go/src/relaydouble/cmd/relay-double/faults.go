package main

import (
	"errors"
	"fmt"
	"sync"
	"time"
)

// Switches are the fault and timing settings scripted through the admin port. They are
// read when a connection or request arrives, so a change applies to what comes next.
type Switches struct {
	RejectLogin        bool   `json:"rejectLogin"`
	RejectProxy        bool   `json:"rejectProxy"`
	StartWorkConn      string `json:"startWorkConn"` // "", "other-proxy" or "error"
	OversizeAfterLogin bool   `json:"oversizeAfterLogin"`
	Silent             bool   `json:"silent"`
	AllowPlain         bool   `json:"allowPlain"`
	RelayCert          string `json:"relayCert"` // "", "other-ca" or "wrong-name"
	ControlCert        string `json:"controlCert"`
	GatewayCert        string `json:"gatewayCert"`
	KeepAliveMs        int    `json:"keepAliveMs"`       // 0: 30 s
	LeaseSeconds       int    `json:"leaseSeconds"`      // 0: 600
	RenewAfterSeconds  int    `json:"renewAfterSeconds"` // 0: half the lease
	ReqWorkConnBurst   int    `json:"reqWorkConnBurst"`  // ReqWorkConn sent after the pool's, with room to pool them
}

func (s Switches) check() error {
	for _, c := range []string{s.RelayCert, s.ControlCert, s.GatewayCert} {
		if c != "" && c != "other-ca" && c != "wrong-name" {
			return fmt.Errorf("certificate switch %q is not \"\", \"other-ca\" or \"wrong-name\"", c)
		}
	}
	if s.StartWorkConn != "" && s.StartWorkConn != "other-proxy" && s.StartWorkConn != "error" {
		return fmt.Errorf("startWorkConn %q is not \"\", \"other-proxy\" or \"error\"", s.StartWorkConn)
	}
	if s.KeepAliveMs < 0 || s.LeaseSeconds < 0 || s.LeaseSeconds > 3600 || s.RenewAfterSeconds < 0 ||
		s.ReqWorkConnBurst < 0 || s.ReqWorkConnBurst > 100000 {
		return errors.New("keepAliveMs, leaseSeconds (at most 3600), renewAfterSeconds and reqWorkConnBurst (at most 100000) must not be negative")
	}
	return nil
}

func (s Switches) keepAlive() time.Duration {
	if s.KeepAliveMs == 0 {
		return 30 * time.Second
	}
	return time.Duration(s.KeepAliveMs) * time.Millisecond
}

func (s Switches) leaseTimes(now int64) (expires, renewAfter int64) {
	ttl := int64(s.LeaseSeconds)
	if ttl == 0 {
		ttl = 600
	}
	ra := int64(s.RenewAfterSeconds)
	if ra == 0 {
		ra = ttl / 2
	}
	return now + ttl, now + ra
}

type faultState struct {
	mu sync.Mutex
	s  Switches
}

func newFaults() *faultState { return &faultState{} }

func (f *faultState) get() Switches {
	f.mu.Lock()
	defer f.mu.Unlock()
	return f.s
}

// merge applies the members present in body over the current switches; unknown members
// are refused so that a misspelt switch does not pass silently.
func (f *faultState) merge(body []byte) (Switches, error) {
	f.mu.Lock()
	defer f.mu.Unlock()
	next := f.s
	if err := decodeStrict(body, &next); err != nil {
		return f.s, err
	}
	if err := next.check(); err != nil {
		return f.s, err
	}
	f.s = next
	return next, nil
}

func (f *faultState) reset() {
	f.mu.Lock()
	f.s = Switches{}
	f.mu.Unlock()
}
