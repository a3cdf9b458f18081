// The signed envelopes of the control service, the operations they carry and the leases
// they hand out.

package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"net"
	"time"

	"relaydouble/signing"
)

type lease struct {
	LeaseID    string `json:"leaseId"`
	DeviceID   string `json:"deviceId"`
	Generation uint64 `json:"generation"`
	RequestID  string `json:"requestId"`
	ProxyName  string `json:"proxyName"`
	RemotePort int    `json:"remotePort"`
	ExpiresAt  int64  `json:"expiresAt"`
	RenewAfter int64  `json:"renewAfter"`
	Released   bool   `json:"released"`
	Renewals   int    `json:"renewals"`
	issued     int64
}

var payloadKeys = map[string][]string{
	"acquire": {"deviceId", "operation", "publicKey", "requestId"},
	"renew":   {"deviceId", "generation", "leaseId", "operation", "publicKey", "requestId"},
	"release": {"deviceId", "generation", "leaseId", "operation", "publicKey", "requestId"},
	"ready":   {"challenge", "deviceId", "generation", "leaseId", "operation", "proof", "publicKey", "requestId"},
}

type payload struct {
	DeviceID   string `json:"deviceId"`
	Operation  string `json:"operation"`
	PublicKey  string `json:"publicKey"`
	RequestID  string `json:"requestId"`
	LeaseID    string `json:"leaseId"`
	Generation uint64 `json:"generation"`
	Challenge  string `json:"challenge"`
	Proof      string `json:"proof"`
}

// lease verifies a signed envelope (challenge, payload form, Ed25519 signature) and then
// carries out its operation, unless a scripted rule answers in its place.
func (c *controlService) lease(body []byte) reply {
	id, sig, raw, err := signing.ParseEnvelope(body)
	if err != nil {
		return refusal(400, "BAD_ENVELOPE")
	}
	now := time.Now().Unix()
	c.mu.Lock()
	ch := c.challenges[id]
	var state string
	switch {
	case ch == nil:
		state = "CHALLENGE_UNKNOWN"
	case ch.used:
		state = "CHALLENGE_USED"
	case now >= ch.expiresAt:
		state = "CHALLENGE_EXPIRED"
	}
	if ch != nil {
		ch.used = true
	}
	c.mu.Unlock()
	if state != "" {
		return refusal(401, state)
	}
	if canon, err := signing.Canonical(raw); err != nil || !bytes.Equal(canon, raw) {
		return refusal(400, "PAYLOAD_NOT_CANONICAL")
	}
	var keys map[string]json.RawMessage
	var p payload
	if json.Unmarshal(raw, &keys) != nil || json.Unmarshal(raw, &p) != nil {
		return refusal(400, "BAD_PAYLOAD")
	}
	if p.DeviceID != ch.deviceID || p.PublicKey != ch.publicKey {
		return withOp(refusal(401, "CHALLENGE_MISMATCH"), p.Operation, false)
	}
	pub, err := signing.ParsePublicKeyText(p.PublicKey)
	if err != nil || !signing.Verify(pub, ch.nonce, raw, sig) {
		return withOp(refusal(401, "BAD_SIGNATURE"), p.Operation, false)
	}
	want, known := payloadKeys[p.Operation]
	if !known || len(keys) != len(want) {
		return withOp(refusal(400, "BAD_PAYLOAD"), p.Operation, true)
	}
	for _, k := range want {
		if _, ok := keys[k]; !ok {
			return withOp(refusal(400, "BAD_PAYLOAD"), p.Operation, true)
		}
	}
	if !hex64Pattern.MatchString(p.RequestID) {
		return withOp(refusal(400, "BAD_PAYLOAD"), p.Operation, true)
	}
	out := c.scripted(c.takeRule("lease", p.Operation), "lease", func() reply {
		now := time.Now().Unix()
		switch p.Operation {
		case "acquire":
			return c.acquire(&p, now)
		case "renew":
			return c.renew(&p, now)
		case "release":
			return c.release(&p, now)
		}
		return c.ready(&p, now)
	})
	return withOp(out, p.Operation, true)
}

func withOp(r reply, op string, verified bool) reply {
	r.operation, r.verified = op, verified
	return r
}

func freePort() (int, error) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return 0, err
	}
	defer ln.Close()
	return ln.Addr().(*net.TCPAddr).Port, nil
}

func (c *controlService) leaseBody(l *lease) []byte {
	return jsonBody(map[string]any{
		"schema":       2,
		"deviceId":     l.DeviceID,
		"leaseId":      l.LeaseID,
		"generation":   l.Generation,
		"publicOrigin": fmt.Sprintf("https://127.0.0.1:%d/", c.gatewayPort),
		"discoveryUrl": fmt.Sprintf("https://127.0.0.1:%d/p2p/%s/", c.controlPort, l.DeviceID),
		"renewAfter":   l.RenewAfter,
		"gatewayCaPem": c.gatewayCA,
		"config": map[string]any{
			"serverAddr":     "127.0.0.1",
			"serverPort":     c.relayPort,
			"tlsServerName":  relayTLSName,
			"trustedCaPem":   c.relayCA,
			"token":          c.token,
			"proxyName":      l.ProxyName,
			"remotePort":     l.RemotePort,
			"leaseExpiresAt": l.ExpiresAt,
		},
	})
}

func (c *controlService) active(l *lease, now int64) bool {
	return l != nil && !l.Released && now < l.ExpiresAt
}

func (c *controlService) acquire(p *payload, now int64) reply {
	c.mu.Lock()
	defer c.mu.Unlock()
	if l := c.byRequest[p.RequestID]; l != nil && l.DeviceID == p.DeviceID && c.active(l, now) {
		// The same request again (a retry): the same lease.
		emit("lease-acquired", "leaseId", l.LeaseID, "deviceId", l.DeviceID, "generation", l.Generation, "repeat", true)
		return reply{status: 200, body: c.leaseBody(l)}
	}
	if key, bound := c.deviceKeys[p.DeviceID]; bound && key != p.PublicKey {
		return refusal(409, "DEVICE_ID_TAKEN")
	}
	port, err := freePort()
	if err != nil {
		return refusal(503, "CAPACITY")
	}
	c.deviceKeys[p.DeviceID] = p.PublicKey
	for _, old := range c.leases {
		if old.DeviceID == p.DeviceID && !old.Released {
			old.Released = true // a new lease for the device ends its earlier one
		}
	}
	c.generation[p.DeviceID]++
	exp, ra := c.faults.get().leaseTimes(now)
	l := &lease{LeaseID: "lease-" + randomID(15), DeviceID: p.DeviceID, Generation: c.generation[p.DeviceID],
		RequestID: p.RequestID, ProxyName: proxyNamePref + p.DeviceID, RemotePort: port, ExpiresAt: exp,
		RenewAfter: ra, issued: now}
	c.leases[l.LeaseID] = l
	c.byRequest[p.RequestID] = l
	c.latest = l
	emit("lease-acquired", "leaseId", l.LeaseID, "deviceId", l.DeviceID, "generation", l.Generation,
		"remotePort", l.RemotePort, "expiresAt", l.ExpiresAt)
	return reply{status: 200, body: c.leaseBody(l)}
}

// onLease runs op, under the lock, on the device's live lease that the payload names, or
// answers with the refusal.
func (c *controlService) onLease(p *payload, now int64, op func(*lease) reply) reply {
	c.mu.Lock()
	defer c.mu.Unlock()
	l := c.leases[p.LeaseID]
	if l == nil || l.DeviceID != p.DeviceID || l.Generation != p.Generation || l.Released {
		return refusal(409, "LEASE_UNKNOWN")
	}
	if now >= l.ExpiresAt {
		return refusal(410, "LEASE_EXPIRED")
	}
	return op(l)
}

func (c *controlService) renew(p *payload, now int64) reply {
	return c.onLease(p, now, func(l *lease) reply {
		exp, ra := c.faults.get().leaseTimes(now)
		if exp < l.ExpiresAt {
			exp = l.ExpiresAt
		}
		l.ExpiresAt, l.RenewAfter = exp, ra
		l.Renewals++
		emit("lease-renewed", "leaseId", l.LeaseID, "expiresAt", exp, "renewAfter", ra)
		return reply{status: 200, body: jsonBody(map[string]any{"leaseId": l.LeaseID, "generation": l.Generation,
			"expiresAt": l.ExpiresAt, "renewAfter": l.RenewAfter})}
	})
}

func (c *controlService) release(p *payload, now int64) reply {
	return c.onLease(p, now, func(l *lease) reply {
		l.Released = true
		emit("lease-released", "leaseId", l.LeaseID)
		return reply{status: 200, body: []byte(`{"released":true}`)}
	})
}

func (c *controlService) ready(p *payload, now int64) reply {
	return c.onLease(p, now, func(l *lease) reply {
		if !hex64Pattern.MatchString(p.Challenge) || !hex64Pattern.MatchString(p.Proof) || p.Challenge == p.Proof {
			return refusal(400, "BAD_PAYLOAD")
		}
		emit("lease-ready", "leaseId", l.LeaseID)
		return reply{status: 200, body: []byte(`{"ready":true}`)}
	})
}

// gatewayTarget is the relay port of the newest lease still in force, or 0.
func (c *controlService) gatewayTarget() int {
	c.mu.Lock()
	defer c.mu.Unlock()
	if c.active(c.latest, time.Now().Unix()) {
		return c.latest.RemotePort
	}
	return 0
}
