package main

import (
	"bytes"
	"crypto/rand"
	"crypto/tls"
	"encoding/base64"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net"
	"net/http"
	"reflect"
	"regexp"
	"strings"
	"sync"
	"time"

	"relaydouble/signing"
)

const (
	controlBase   = "/p2p/frp/v1/"
	challengeTTL  = 60
	maxBody       = 65536
	relayTLSName  = "relay.test"
	proxyNamePref = "desk-"
)

var (
	deviceIDPattern = regexp.MustCompile(`^([0-9]{6}|[0-9]{8})$`)
	hex64Pattern    = regexp.MustCompile(`^[0-9a-f]{64}$`)
)

type challenge struct {
	id, nonce, deviceID, publicKey string
	expiresAt                      int64
	used                           bool
}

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

// rule is one scripted answer of the control service, used `times` times (default 1).
type rule struct {
	Endpoint  string          `json:"endpoint"`  // "challenge", "lease", "discovery" or "" for any
	Operation string          `json:"operation"` // lease operation to match, "" for any
	Times     int             `json:"times"`
	DelayMs   int             `json:"delayMs"`
	Status    int             `json:"status"`
	ErrorCode string          `json:"errorCode"`
	Body      *string         `json:"body"`
	BodySize  int             `json:"bodySize"`
	Location  string          `json:"location"`
	Merge     json.RawMessage `json:"merge"`
}

func (r *rule) replaces() bool {
	return (r.Status != 0 && r.Status != 200) || r.Body != nil || r.BodySize > 0 || r.Location != "" || r.ErrorCode != ""
}

type logEntry struct {
	Seq       int    `json:"seq"`
	T         int64  `json:"t"`
	Method    string `json:"method"`
	Path      string `json:"path"`
	Body      string `json:"body"`
	Status    int    `json:"status"`
	ErrorCode string `json:"errorCode,omitempty"`
	Operation string `json:"operation,omitempty"`
	Verified  bool   `json:"verified"`
	Scripted  bool   `json:"scripted"`
}

type controlService struct {
	controlPort, relayPort, gatewayPort int
	token                               string
	relayCA, gatewayCA                  string
	faults                              *faultState
	leaves                              *leafSet

	mu         sync.Mutex
	challenges map[string]*challenge
	leases     map[string]*lease
	byRequest  map[string]*lease
	deviceKeys map[string]string
	generation map[string]uint64
	latest     *lease
	rules      []*rule
	log        []logEntry
}

func newControl(controlPort, relayPort, gatewayPort int, token string, cs *certs, faults *faultState) (*controlService, error) {
	c := &controlService{controlPort: controlPort, relayPort: relayPort, gatewayPort: gatewayPort, token: token,
		relayCA: string(cs.relayCA.PEM), gatewayCA: string(cs.gatewayCA.PEM), faults: faults,
		challenges: map[string]*challenge{}, leases: map[string]*lease{}, byRequest: map[string]*lease{},
		deviceKeys: map[string]string{}, generation: map[string]uint64{}}
	var err error
	if c.leaves, err = newLeafSet(cs.controlCA, cs.otherCA, "127.0.0.1"); err != nil {
		return nil, err
	}
	return c, nil
}

func (c *controlService) serve(ln net.Listener) {
	conf := &tls.Config{MinVersion: tls.VersionTLS12,
		GetCertificate: func(*tls.ClientHelloInfo) (*tls.Certificate, error) {
			return c.leaves.pick(c.faults.get().ControlCert), nil
		}}
	srv := &http.Server{Handler: http.HandlerFunc(c.handle), ErrorLog: quietLog(),
		ReadHeaderTimeout: 10 * time.Second}
	_ = srv.Serve(tls.NewListener(ln, conf))
}

func randomID(n int) string {
	b := make([]byte, n)
	_, _ = rand.Read(b)
	return base64.RawURLEncoding.EncodeToString(b)
}

// reply is what a handler decided: a status and a JSON body, before scripted changes.
type reply struct {
	status    int
	body      []byte
	errorCode string
	location  string
	operation string
	verified  bool
	scripted  bool
}

func jsonBody(v any) []byte {
	var b bytes.Buffer
	enc := json.NewEncoder(&b)
	enc.SetEscapeHTML(false)
	_ = enc.Encode(v)
	return bytes.TrimSuffix(b.Bytes(), []byte("\n"))
}

func refusal(status int, code string) reply {
	return reply{status: status, body: jsonBody(map[string]string{"errorCode": code}), errorCode: code}
}

func (c *controlService) handle(w http.ResponseWriter, req *http.Request) {
	body, err := io.ReadAll(io.LimitReader(req.Body, maxBody+1))
	endpoint := ""
	var rep reply
	switch {
	case err != nil:
		rep = refusal(400, "BAD_REQUEST")
	case len(body) > maxBody:
		rep = refusal(413, "TOO_LARGE")
	case req.URL.Path == controlBase+"challenge":
		endpoint = "challenge"
		if req.Method != http.MethodPost {
			rep = refusal(405, "METHOD_NOT_ALLOWED")
		} else {
			rep = c.scripted(c.takeRule(endpoint, ""), endpoint, func() reply { return c.challenge(body) })
		}
	case req.URL.Path == controlBase+"lease":
		endpoint = "lease"
		if req.Method != http.MethodPost {
			rep = refusal(405, "METHOD_NOT_ALLOWED")
		} else {
			rep = c.lease(body)
		}
	case strings.HasPrefix(req.URL.Path, "/p2p/") && req.Method == http.MethodGet:
		endpoint = "discovery"
		rep = c.scripted(c.takeRule(endpoint, ""), endpoint, func() reply { return c.discovery(req.URL.Path) })
	default:
		rep = refusal(404, "NOT_FOUND")
	}
	c.record(logEntry{T: time.Now().UnixMilli(), Method: req.Method, Path: req.URL.Path, Body: string(body),
		Status: rep.status, ErrorCode: rep.errorCode, Operation: rep.operation, Verified: rep.verified,
		Scripted: rep.scripted})
	emit("control-request", "endpoint", endpoint, "path", req.URL.Path, "status", rep.status,
		"errorCode", rep.errorCode, "operation", rep.operation)
	if rep.location != "" {
		w.Header().Set("Location", rep.location)
	}
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(rep.status)
	_, _ = w.Write(rep.body)
}

func (c *controlService) record(e logEntry) {
	c.mu.Lock()
	e.Seq = len(c.log) + 1
	c.log = append(c.log, e)
	c.mu.Unlock()
}

func (c *controlService) takeRule(endpoint, operation string) *rule {
	c.mu.Lock()
	defer c.mu.Unlock()
	for i, r := range c.rules {
		if (r.Endpoint == "" || r.Endpoint == endpoint) && (r.Operation == "" || r.Operation == operation) {
			r.Times--
			if r.Times <= 0 {
				c.rules = append(c.rules[:i], c.rules[i+1:]...)
			}
			return r
		}
	}
	return nil
}

// scripted answers with a rule: after its delay, either its own answer in place of the
// normal one (made by normal only when needed), or the normal answer with the rule's
// members merged over it.
func (c *controlService) scripted(r *rule, endpoint string, normal func() reply) reply {
	if r == nil {
		return normal()
	}
	if r.DelayMs > 0 {
		time.Sleep(time.Duration(r.DelayMs) * time.Millisecond)
	}
	if !r.replaces() {
		base := normal()
		if len(r.Merge) > 0 && base.status == 200 {
			if merged, err := mergePatch(base.body, r.Merge); err == nil {
				base.body = merged
				base.scripted = true
				emit("control-scripted", "endpoint", endpoint, "merged", json.RawMessage(r.Merge))
			}
		}
		return base
	}
	out := reply{status: r.Status, location: r.Location, scripted: true}
	if out.status == 0 {
		out.status = 200
		if r.Location != "" {
			out.status = 302
		}
	}
	switch {
	case r.Body != nil:
		out.body = []byte(*r.Body)
	case r.BodySize > 0:
		// A JSON object padded to exactly the size asked for, so that only the size is wrong.
		n := r.BodySize
		if n < 8 {
			n = 8
		}
		out.body = []byte(`{"p":"` + strings.Repeat("a", n-8) + `"}`)
	case r.ErrorCode != "":
		out.body = jsonBody(map[string]string{"errorCode": r.ErrorCode})
		out.errorCode = r.ErrorCode
	default:
		out.body = []byte("{}")
	}
	emit("control-scripted", "endpoint", endpoint, "status", out.status, "errorCode", out.errorCode)
	return out
}

// decodeStrict decodes one JSON value and nothing after it, refusing members that are not
// spelt exactly as the target's JSON names (Go alone would match them ignoring case).
func decodeStrict(body []byte, v any) error {
	if err := exactMembers(body, reflect.TypeOf(v)); err != nil {
		return err
	}
	dec := json.NewDecoder(bytes.NewReader(body))
	dec.DisallowUnknownFields()
	if err := dec.Decode(v); err != nil {
		return err
	}
	if _, err := dec.Token(); err != io.EOF {
		return errors.New("trailing data")
	}
	return nil
}

func (c *controlService) challenge(body []byte) reply {
	var in struct {
		DeviceID  *string `json:"deviceId"`
		PublicKey *string `json:"publicKey"`
	}
	if decodeStrict(body, &in) != nil || in.DeviceID == nil || in.PublicKey == nil ||
		!deviceIDPattern.MatchString(*in.DeviceID) {
		return refusal(400, "BAD_REQUEST")
	}
	if _, err := signing.ParsePublicKeyText(*in.PublicKey); err != nil {
		return refusal(400, "BAD_PUBLIC_KEY")
	}
	ch := &challenge{id: randomID(18), nonce: randomID(24), deviceID: *in.DeviceID, publicKey: *in.PublicKey,
		expiresAt: time.Now().Unix() + challengeTTL}
	c.mu.Lock()
	c.challenges[ch.id] = ch
	c.mu.Unlock()
	return reply{status: 200, body: jsonBody(map[string]any{"challengeId": ch.id, "nonce": ch.nonce, "expiresAt": ch.expiresAt})}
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

// findLease returns the device's lease named by the payload, or the refusal.
func (c *controlService) findLease(p *payload, now int64) (*lease, *reply) {
	l := c.leases[p.LeaseID]
	if l == nil || l.DeviceID != p.DeviceID || l.Generation != p.Generation || l.Released {
		r := refusal(409, "LEASE_UNKNOWN")
		return nil, &r
	}
	if now >= l.ExpiresAt {
		r := refusal(410, "LEASE_EXPIRED")
		return nil, &r
	}
	return l, nil
}

func (c *controlService) renew(p *payload, now int64) reply {
	c.mu.Lock()
	defer c.mu.Unlock()
	l, bad := c.findLease(p, now)
	if bad != nil {
		return *bad
	}
	exp, ra := c.faults.get().leaseTimes(now)
	if exp < l.ExpiresAt {
		exp = l.ExpiresAt
	}
	l.ExpiresAt, l.RenewAfter = exp, ra
	l.Renewals++
	emit("lease-renewed", "leaseId", l.LeaseID, "expiresAt", exp, "renewAfter", ra)
	return reply{status: 200, body: jsonBody(map[string]any{"leaseId": l.LeaseID, "generation": l.Generation,
		"expiresAt": l.ExpiresAt, "renewAfter": l.RenewAfter})}
}

func (c *controlService) release(p *payload, now int64) reply {
	c.mu.Lock()
	defer c.mu.Unlock()
	l, bad := c.findLease(p, now)
	if bad != nil {
		return *bad
	}
	l.Released = true
	emit("lease-released", "leaseId", l.LeaseID)
	return reply{status: 200, body: []byte(`{"released":true}`)}
}

func (c *controlService) ready(p *payload, now int64) reply {
	c.mu.Lock()
	defer c.mu.Unlock()
	l, bad := c.findLease(p, now)
	if bad != nil {
		return *bad
	}
	if !hex64Pattern.MatchString(p.Challenge) || !hex64Pattern.MatchString(p.Proof) || p.Challenge == p.Proof {
		return refusal(400, "BAD_PAYLOAD")
	}
	emit("lease-ready", "leaseId", l.LeaseID)
	return reply{status: 200, body: []byte(`{"ready":true}`)}
}

// discovery answers the share link: a redirect to the public entry for a device that has
// had a lease.
func (c *controlService) discovery(path string) reply {
	dev := strings.TrimSuffix(strings.TrimPrefix(path, "/p2p/"), "/")
	c.mu.Lock()
	_, known := c.deviceKeys[dev]
	c.mu.Unlock()
	if !deviceIDPattern.MatchString(dev) || path != "/p2p/"+dev+"/" || !known {
		return refusal(404, "NOT_FOUND")
	}
	return reply{status: 302, body: []byte("{}"), location: fmt.Sprintf("https://127.0.0.1:%d/", c.gatewayPort)}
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

func (c *controlService) addRules(body []byte) error {
	trimmed := bytes.TrimSpace(body)
	var rules []*rule
	if len(trimmed) > 0 && trimmed[0] == '[' {
		if err := decodeStrict(body, &rules); err != nil {
			return err
		}
	} else {
		var r rule
		if err := decodeStrict(body, &r); err != nil {
			return err
		}
		rules = append(rules, &r)
	}
	for _, r := range rules {
		switch r.Endpoint {
		case "", "challenge", "lease", "discovery":
		default:
			return fmt.Errorf("endpoint %q is not \"challenge\", \"lease\", \"discovery\" or empty", r.Endpoint)
		}
		if r.Times <= 0 {
			r.Times = 1
		}
		if len(r.Merge) > 0 && (r.Merge[0] != '{') {
			return errors.New("merge must be a JSON object")
		}
	}
	c.mu.Lock()
	c.rules = append(c.rules, rules...)
	c.mu.Unlock()
	return nil
}

func (c *controlService) clearRules() {
	c.mu.Lock()
	c.rules = nil
	c.mu.Unlock()
}

func (c *controlService) state() map[string]any {
	c.mu.Lock()
	defer c.mu.Unlock()
	leases := []*lease{}
	for _, l := range c.leases {
		leases = append(leases, l)
	}
	return map[string]any{"leases": leases, "rules": c.rules, "challenges": len(c.challenges)}
}

// mergePatch applies an RFC 7386 merge patch: members replace, null removes, objects merge.
func mergePatch(doc, patch []byte) ([]byte, error) {
	var d, p any
	dec := json.NewDecoder(bytes.NewReader(doc))
	dec.UseNumber()
	if err := dec.Decode(&d); err != nil {
		return nil, err
	}
	dec = json.NewDecoder(bytes.NewReader(patch))
	dec.UseNumber()
	if err := dec.Decode(&p); err != nil {
		return nil, err
	}
	return jsonBody(mergeValue(d, p)), nil
}

func mergeValue(d, p any) any {
	pm, ok := p.(map[string]any)
	if !ok {
		return p
	}
	dm, ok := d.(map[string]any)
	if !ok {
		dm = map[string]any{}
	}
	for k, v := range pm {
		if v == nil {
			delete(dm, k)
		} else {
			dm[k] = mergeValue(dm[k], v)
		}
	}
	return dm
}

func exactMembers(body []byte, t reflect.Type) error {
	for t.Kind() == reflect.Pointer {
		t = t.Elem()
	}
	switch t.Kind() {
	case reflect.Slice:
		var items []json.RawMessage
		if err := json.Unmarshal(body, &items); err != nil {
			return err
		}
		for _, it := range items {
			if err := exactMembers(it, t.Elem()); err != nil {
				return err
			}
		}
	case reflect.Struct:
		var members map[string]json.RawMessage
		if err := json.Unmarshal(body, &members); err != nil {
			return err
		}
		names := map[string]bool{}
		for i := 0; i < t.NumField(); i++ {
			name, _, _ := strings.Cut(t.Field(i).Tag.Get("json"), ",")
			names[name] = true
		}
		for k := range members {
			if !names[k] {
				return fmt.Errorf("unknown member %q", k)
			}
		}
	}
	return nil
}
