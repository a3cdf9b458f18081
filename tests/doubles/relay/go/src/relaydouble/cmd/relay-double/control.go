// The control service's HTTPS front: routing, the request log and the challenges.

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

func (c *controlService) state() map[string]any {
	c.mu.Lock()
	defer c.mu.Unlock()
	leases := []*lease{}
	for _, l := range c.leases {
		leases = append(leases, l)
	}
	return map[string]any{"leases": leases, "rules": c.rules, "challenges": len(c.challenges)}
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
