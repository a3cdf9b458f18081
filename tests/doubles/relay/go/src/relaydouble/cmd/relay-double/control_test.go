package main

import (
	"bytes"
	"crypto/ed25519"
	"encoding/json"
	"net/http/httptest"
	"strings"
	"testing"
	"time"

	"relaydouble/signing"
)

const testToken = "0123456789abcdef-test-token"

func newTestControl(t *testing.T) *controlService {
	t.Helper()
	cs, err := makeCerts(t.TempDir())
	if err != nil {
		t.Fatal(err)
	}
	c, err := newControl(4443, 7000, 8443, testToken, cs, newFaults())
	if err != nil {
		t.Fatal(err)
	}
	return c
}

func call(c *controlService, method, path string, body []byte) *httptest.ResponseRecorder {
	rec := httptest.NewRecorder()
	c.handle(rec, httptest.NewRequest(method, path, bytes.NewReader(body)))
	return rec
}

type device struct {
	id  string
	key ed25519.PrivateKey
	pub string
}

func newDevice(id string, seedByte byte) device {
	seed := bytes.Repeat([]byte{seedByte}, 32)
	k := ed25519.NewKeyFromSeed(seed)
	return device{id: id, key: k, pub: signing.PublicKeyText(k.Public().(ed25519.PublicKey))}
}

func (d device) challenge(t *testing.T, c *controlService) (id, nonce string) {
	t.Helper()
	body, _ := json.Marshal(map[string]string{"deviceId": d.id, "publicKey": d.pub})
	rec := call(c, "POST", controlBase+"challenge", body)
	var ch struct {
		ChallengeID, Nonce string
		ExpiresAt          int64
	}
	if rec.Code != 200 || json.Unmarshal(rec.Body.Bytes(), &ch) != nil || ch.ExpiresAt <= time.Now().Unix() {
		t.Fatalf("challenge: %d %s", rec.Code, rec.Body)
	}
	return ch.ChallengeID, ch.Nonce
}

// payload is the canonical payload bytes for fields plus the device's number and key.
func (d device) payload(fields map[string]any) []byte {
	m := map[string]any{"deviceId": d.id, "publicKey": d.pub}
	for k, v := range fields {
		m[k] = v
	}
	b, _ := json.Marshal(m)
	return b
}

func (d device) signed(t *testing.T, c *controlService, fields map[string]any) *httptest.ResponseRecorder {
	t.Helper()
	id, nonce := d.challenge(t, c)
	p := d.payload(fields)
	return call(c, "POST", controlBase+"lease", signing.Envelope(id, signing.Sign(d.key, nonce, p), p))
}

func errorCode(rec *httptest.ResponseRecorder) string {
	var e struct{ ErrorCode string }
	_ = json.Unmarshal(rec.Body.Bytes(), &e)
	return e.ErrorCode
}

var reqA = strings.Repeat("a", 64)

type leaseReply struct {
	Schema       int
	DeviceID     string
	LeaseID      string
	Generation   uint64
	PublicOrigin string
	DiscoveryURL string `json:"discoveryUrl"`
	RenewAfter   int64
	GatewayCaPem string
	Config       struct {
		ServerAddr     string
		ServerPort     int
		TLSServerName  string `json:"tlsServerName"`
		TrustedCaPem   string
		Token          string
		ProxyName      string
		RemotePort     int
		LeaseExpiresAt int64
	}
}

func TestLeaseLifecycle(t *testing.T) {
	c := newTestControl(t)
	d := newDevice("123456", 7)
	rec := d.signed(t, c, map[string]any{"operation": "acquire", "requestId": reqA})
	var l leaseReply
	if rec.Code != 200 || json.Unmarshal(rec.Body.Bytes(), &l) != nil {
		t.Fatalf("acquire: %d %s", rec.Code, rec.Body)
	}
	now := time.Now().Unix()
	c0 := l.Config
	if l.Schema != 2 || l.DeviceID != "123456" || l.Generation != 1 || len(l.LeaseID) < 16 ||
		l.PublicOrigin != "https://127.0.0.1:8443/" || l.DiscoveryURL != "https://127.0.0.1:4443/p2p/123456/" ||
		c0.ServerAddr != "127.0.0.1" || c0.ServerPort != 7000 || c0.TLSServerName != "relay.test" ||
		c0.Token != testToken || c0.RemotePort < 10000 || !strings.Contains(c0.TrustedCaPem, "BEGIN CERTIFICATE") ||
		!strings.Contains(l.GatewayCaPem, "BEGIN CERTIFICATE") ||
		c0.LeaseExpiresAt <= now+5 || c0.LeaseExpiresAt > now+3600 || l.RenewAfter <= now || l.RenewAfter >= c0.LeaseExpiresAt {
		t.Fatalf("lease %s", rec.Body)
	}
	if c.gatewayTarget() != c0.RemotePort {
		t.Fatal("the gateway does not lead to the lease's port")
	}
	// A retry of the same request gets the same lease.
	var again leaseReply
	rec = d.signed(t, c, map[string]any{"operation": "acquire", "requestId": reqA})
	if json.Unmarshal(rec.Body.Bytes(), &again) != nil || again.LeaseID != l.LeaseID || again.Generation != 1 {
		t.Fatalf("repeat acquire %s", rec.Body)
	}
	ref := map[string]any{"leaseId": l.LeaseID, "generation": l.Generation, "requestId": strings.Repeat("b", 64)}
	with := func(op string, extra map[string]any) map[string]any {
		m := map[string]any{"operation": op}
		for k, v := range ref {
			m[k] = v
		}
		for k, v := range extra {
			m[k] = v
		}
		return m
	}
	rec = d.signed(t, c, with("renew", nil))
	var rn struct {
		LeaseID    string `json:"leaseId"`
		Generation uint64 `json:"generation"`
		ExpiresAt  int64  `json:"expiresAt"`
		RenewAfter int64  `json:"renewAfter"`
	}
	if rec.Code != 200 || decodeStrict(rec.Body.Bytes(), &rn) != nil || rn.LeaseID != l.LeaseID ||
		rn.ExpiresAt < c0.LeaseExpiresAt || rn.RenewAfter >= rn.ExpiresAt {
		t.Fatalf("renew %d %s", rec.Code, rec.Body)
	}
	rec = d.signed(t, c, with("ready", map[string]any{"challenge": strings.Repeat("1", 64), "proof": strings.Repeat("2", 64)}))
	if rec.Code != 200 || rec.Body.String() != `{"ready":true}` {
		t.Fatalf("ready %d %s", rec.Code, rec.Body)
	}
	rec = call(c, "GET", "/p2p/123456/", nil)
	if rec.Code != 302 || rec.Header().Get("Location") != "https://127.0.0.1:8443/" {
		t.Fatalf("discovery %d %v", rec.Code, rec.Header())
	}
	if rec = call(c, "GET", "/p2p/654321/", nil); rec.Code != 404 {
		t.Fatalf("discovery of an unknown device %d", rec.Code)
	}
	if rec = d.signed(t, c, with("release", nil)); rec.Code != 200 {
		t.Fatalf("release %d %s", rec.Code, rec.Body)
	}
	if rec = d.signed(t, c, with("renew", nil)); rec.Code != 409 || errorCode(rec) != "LEASE_UNKNOWN" {
		t.Fatalf("renew after release %d %s", rec.Code, rec.Body)
	}
	if c.gatewayTarget() != 0 {
		t.Fatal("the gateway still leads to a released lease")
	}
	// The number is bound to the key of its first lease.
	other := newDevice("123456", 9)
	if rec = other.signed(t, c, map[string]any{"operation": "acquire", "requestId": reqA}); rec.Code != 409 || errorCode(rec) != "DEVICE_ID_TAKEN" {
		t.Fatalf("another key for the number: %d %s", rec.Code, rec.Body)
	}
}

func TestSignedRequestRefusals(t *testing.T) {
	c := newTestControl(t)
	d := newDevice("12345678", 3)
	acquire := map[string]any{"operation": "acquire", "requestId": reqA}
	cases := []struct {
		name   string
		body   func(id, nonce string) []byte
		status int
		code   string
	}{
		{"flipped signature byte", func(id, nonce string) []byte {
			p := d.payload(acquire)
			sig := []byte(signing.Sign(d.key, nonce, p))
			sig[3] = map[bool]byte{true: 'B', false: 'A'}[sig[3] == 'A']
			return signing.Envelope(id, string(sig), p)
		}, 401, "BAD_SIGNATURE"},
		{"signed over other bytes", func(id, nonce string) []byte {
			p := d.payload(acquire)
			return signing.Envelope(id, signing.Sign(d.key, nonce, append(p, ' ')), p)
		}, 401, "BAD_SIGNATURE"},
		{"unknown challenge", func(id, nonce string) []byte {
			p := d.payload(acquire)
			return signing.Envelope(id+"x", signing.Sign(d.key, nonce, p), p)
		}, 401, "CHALLENGE_UNKNOWN"},
		{"payload names another device", func(id, nonce string) []byte {
			p := []byte(strings.Replace(string(d.payload(acquire)), "12345678", "87654321", 1))
			return signing.Envelope(id, signing.Sign(d.key, nonce, p), p)
		}, 401, "CHALLENGE_MISMATCH"},
		{"payload keys out of order", func(id, nonce string) []byte {
			p := []byte(`{"requestId":"` + reqA + `","deviceId":"12345678","operation":"acquire","publicKey":"` + d.pub + `"}`)
			return signing.Envelope(id, signing.Sign(d.key, nonce, p), p)
		}, 400, "PAYLOAD_NOT_CANONICAL"},
		{"extra payload key", func(id, nonce string) []byte {
			p := d.payload(map[string]any{"operation": "acquire", "requestId": reqA, "user": "x"})
			return signing.Envelope(id, signing.Sign(d.key, nonce, p), p)
		}, 400, "BAD_PAYLOAD"},
		{"request id not 64 hex", func(id, nonce string) []byte {
			p := d.payload(map[string]any{"operation": "acquire", "requestId": "abc"})
			return signing.Envelope(id, signing.Sign(d.key, nonce, p), p)
		}, 400, "BAD_PAYLOAD"},
		{"envelope with a space", func(id, nonce string) []byte {
			p := d.payload(acquire)
			return []byte(strings.Replace(string(signing.Envelope(id, signing.Sign(d.key, nonce, p), p)), ",", ", ", 1))
		}, 400, "BAD_ENVELOPE"},
	}
	for _, tc := range cases {
		id, nonce := d.challenge(t, c)
		rec := call(c, "POST", controlBase+"lease", tc.body(id, nonce))
		if rec.Code != tc.status || errorCode(rec) != tc.code {
			t.Errorf("%s: %d %s", tc.name, rec.Code, rec.Body)
		}
	}
	if len(c.leases) != 0 {
		t.Fatal("a refused request made a lease")
	}

	// A challenge serves one request, and not after its expiry.
	id, nonce := d.challenge(t, c)
	p := d.payload(acquire)
	env := signing.Envelope(id, signing.Sign(d.key, nonce, p), p)
	if rec := call(c, "POST", controlBase+"lease", env); rec.Code != 200 {
		t.Fatalf("first use %d %s", rec.Code, rec.Body)
	}
	if rec := call(c, "POST", controlBase+"lease", env); rec.Code != 401 || errorCode(rec) != "CHALLENGE_USED" {
		t.Fatalf("second use %d %s", rec.Code, rec.Body)
	}
	id, nonce = d.challenge(t, c)
	c.challenges[id].expiresAt = time.Now().Unix()
	if rec := call(c, "POST", controlBase+"lease", signing.Envelope(id, signing.Sign(d.key, nonce, p), p)); errorCode(rec) != "CHALLENGE_EXPIRED" {
		t.Fatalf("expired challenge %d %s", rec.Code, rec.Body)
	}
}

func TestChallengeRequestChecks(t *testing.T) {
	c := newTestControl(t)
	pub := newDevice("123456", 1).pub
	for _, body := range []string{
		`{"deviceId":"1234567","publicKey":"` + pub + `"}`,
		`{"deviceId":"123456","publicKey":"` + pub[:59] + `"}`,
		`{"deviceId":"123456","publicKey":"` + pub + `","x":1}`,
		`{"deviceId":"123456"}`,
		`{"deviceId":"123456","publicKey":"` + pub + `"} {}`,
	} {
		if rec := call(c, "POST", controlBase+"challenge", []byte(body)); rec.Code != 400 {
			t.Errorf("%s: %d", body, rec.Code)
		}
	}
	if rec := call(c, "POST", controlBase+"challenge", bytes.Repeat([]byte(" "), maxBody+1)); rec.Code != 413 {
		t.Errorf("oversize request: %d", rec.Code)
	}
	if rec := call(c, "GET", controlBase+"challenge", nil); rec.Code != 405 {
		t.Errorf("GET: %d", rec.Code)
	}
}

func TestScriptedAnswers(t *testing.T) {
	d := newDevice("123456", 5)
	acquire := map[string]any{"operation": "acquire", "requestId": reqA}
	t.Run("DEVICE_ID_TAKEN three times, then a lease", func(t *testing.T) {
		c := newTestControl(t)
		if err := c.addRules([]byte(`{"endpoint":"lease","operation":"acquire","status":409,"errorCode":"DEVICE_ID_TAKEN","times":3}`)); err != nil {
			t.Fatal(err)
		}
		// A renewal is not matched by an acquire rule.
		for i := 0; i < 3; i++ {
			if rec := d.signed(t, c, acquire); rec.Code != 409 || errorCode(rec) != "DEVICE_ID_TAKEN" {
				t.Fatalf("attempt %d: %d %s", i+1, rec.Code, rec.Body)
			}
		}
		if rec := d.signed(t, c, acquire); rec.Code != 200 {
			t.Fatalf("fourth attempt %d %s", rec.Code, rec.Body)
		}
		var entries []logEntry
		c.mu.Lock()
		entries = append(entries, c.log...)
		c.mu.Unlock()
		if len(entries) != 8 || !entries[1].Verified || !entries[1].Scripted || entries[7].Scripted || entries[7].Operation != "acquire" {
			t.Fatalf("log %+v", entries)
		}
	})
	cases := []struct {
		name  string
		rule  string
		check func(t *testing.T, rec *httptest.ResponseRecorder)
	}{
		{"capacity refusal", `{"endpoint":"lease","status":503,"errorCode":"CAPACITY"}`, func(t *testing.T, rec *httptest.ResponseRecorder) {
			if rec.Code != 503 || rec.Body.String() != `{"errorCode":"CAPACITY"}` {
				t.Fatalf("%d %s", rec.Code, rec.Body)
			}
		}},
		{"oversize body", `{"endpoint":"lease","bodySize":65537}`, func(t *testing.T, rec *httptest.ResponseRecorder) {
			if rec.Code != 200 || rec.Body.Len() != 65537 || !json.Valid(rec.Body.Bytes()) {
				t.Fatalf("%d %d", rec.Code, rec.Body.Len())
			}
		}},
		{"redirect", `{"endpoint":"lease","location":"https://127.0.0.1:4443/elsewhere"}`, func(t *testing.T, rec *httptest.ResponseRecorder) {
			if rec.Code != 302 || rec.Header().Get("Location") != "https://127.0.0.1:4443/elsewhere" {
				t.Fatalf("%d %v", rec.Code, rec.Header())
			}
		}},
		{"mutated lease fields", `{"operation":"acquire","merge":{"schema":3,"gatewayCaPem":null,"config":{"remotePort":9999}}}`, func(t *testing.T, rec *httptest.ResponseRecorder) {
			var m map[string]any
			_ = json.Unmarshal(rec.Body.Bytes(), &m)
			cfg, _ := m["config"].(map[string]any)
			_, hasCA := m["gatewayCaPem"]
			if rec.Code != 200 || m["schema"] != 3.0 || hasCA || cfg["remotePort"] != 9999.0 || cfg["serverPort"] != 7000.0 {
				t.Fatalf("%d %s", rec.Code, rec.Body)
			}
		}},
		{"delay", `{"endpoint":"lease","delayMs":300}`, nil},
	}
	for _, tc := range cases {
		t.Run(tc.name, func(t *testing.T) {
			c := newTestControl(t)
			if err := c.addRules([]byte(tc.rule)); err != nil {
				t.Fatal(err)
			}
			start := time.Now()
			rec := d.signed(t, c, acquire)
			if tc.check == nil {
				if time.Since(start) < 300*time.Millisecond || rec.Code != 200 {
					t.Fatalf("delayed answer %d after %v", rec.Code, time.Since(start))
				}
				return
			}
			tc.check(t, rec)
		})
	}
	t.Run("ready answered with a string", func(t *testing.T) {
		c := newTestControl(t)
		rec := d.signed(t, c, acquire)
		var l leaseReply
		_ = json.Unmarshal(rec.Body.Bytes(), &l)
		if err := c.addRules([]byte(`[{"operation":"ready","merge":{"ready":"true"}}]`)); err != nil {
			t.Fatal(err)
		}
		rec = d.signed(t, c, map[string]any{"operation": "ready", "leaseId": l.LeaseID, "generation": 1,
			"requestId": reqA, "challenge": strings.Repeat("1", 64), "proof": strings.Repeat("2", 64)})
		if rec.Code != 200 || rec.Body.String() != `{"ready":"true"}` {
			t.Fatalf("%d %s", rec.Code, rec.Body)
		}
	})
	t.Run("challenge endpoint refused", func(t *testing.T) {
		c := newTestControl(t)
		_ = c.addRules([]byte(`{"endpoint":"challenge","status":503}`))
		body, _ := json.Marshal(map[string]string{"deviceId": d.id, "publicKey": d.pub})
		if rec := call(c, "POST", controlBase+"challenge", body); rec.Code != 503 {
			t.Fatalf("%d", rec.Code)
		}
		if rec := call(c, "POST", controlBase+"challenge", body); rec.Code != 200 {
			t.Fatalf("after the rule: %d", rec.Code)
		}
	})
	if err := newTestControl(t).addRules([]byte(`{"endpoint":"leases"}`)); err == nil {
		t.Fatal("a misspelt endpoint was accepted")
	}
}

func TestMembersSpeltExactly(t *testing.T) {
	c := newTestControl(t)
	pub := newDevice("123456", 1).pub
	if rec := call(c, "POST", controlBase+"challenge", []byte(`{"deviceID":"123456","publicKey":"`+pub+`"}`)); rec.Code != 400 {
		t.Errorf("challenge with deviceID: %d", rec.Code)
	}
	f := newFaults()
	if _, err := f.merge([]byte(`{"rejectlogin":true}`)); err == nil || f.get().RejectLogin {
		t.Error("a switch spelt in other case was taken")
	}
	if _, err := f.merge([]byte(`{"rejectLogin":true,"relayCert":"wrong-name"}`)); err != nil || !f.get().RejectLogin {
		t.Errorf("switches refused: %v", err)
	}
	if _, err := f.merge([]byte(`{"relayCert":"bogus"}`)); err == nil || f.get().RelayCert != "wrong-name" {
		t.Error("an unknown certificate choice was taken")
	}
}
