package main

import (
	"bytes"
	"crypto/ed25519"
	"crypto/tls"
	"crypto/x509"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"io"
	"net/http"
	"os"
	"time"

	"relaydouble/signing"
)

// runControl makes one signed call: challenge, then the envelope over the payload, and
// prints the service's answer as {"event":"reply","status":N,"body":...}.
func runControl(args []string) error {
	fs := flag.NewFlagSet("control", flag.ExitOnError)
	base := fs.String("url", "", "control base address ending in /frp/v1/")
	caFile := fs.String("ca", "", "PEM of the only trusted authorities")
	device := fs.String("device", "123456", "device number")
	seedHex := fs.String("seed", "", "Ed25519 seed, 64 hex digits")
	payloadText := fs.String("payload", `{"operation":"acquire"}`, "payload object; deviceId and publicKey are set")
	flip := fs.Bool("flip-signature", false, "change one byte of the signature before sending")
	_ = fs.Parse(args)
	seed, err := hex.DecodeString(*seedHex)
	if err != nil || len(seed) != 32 {
		return errors.New("--seed must be 64 hex digits")
	}
	key := ed25519.NewKeyFromSeed(seed)
	pubText := signing.PublicKeyText(key.Public().(ed25519.PublicKey))
	pem, err := os.ReadFile(*caFile)
	if err != nil {
		return err
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(pem) {
		return errors.New("no certificate in --ca")
	}
	client := &http.Client{Timeout: 5 * time.Second,
		Transport:     &http.Transport{Proxy: nil, TLSClientConfig: &tls.Config{RootCAs: pool}},
		CheckRedirect: func(*http.Request, []*http.Request) error { return http.ErrUseLastResponse }}

	chBody, _ := json.Marshal(map[string]string{"deviceId": *device, "publicKey": pubText})
	status, body, err := post(client, *base+"challenge", chBody)
	if err != nil {
		return err
	}
	if status != 200 {
		emit("reply", "step", "challenge", "status", status, "body", json.RawMessage(body))
		return nil
	}
	var ch struct {
		ChallengeID string `json:"challengeId"`
		Nonce       string `json:"nonce"`
	}
	if err := json.Unmarshal(body, &ch); err != nil {
		return err
	}
	var p map[string]any
	dec := json.NewDecoder(bytes.NewReader([]byte(*payloadText)))
	dec.UseNumber()
	if err := dec.Decode(&p); err != nil {
		return errors.New("--payload is not a JSON object")
	}
	p["deviceId"], p["publicKey"] = *device, pubText
	payload, err := signing.Canonical(mustJSON(p))
	if err != nil {
		return err
	}
	sig := []byte(signing.Sign(key, ch.Nonce, payload))
	if *flip {
		// Another letter of the Base64 alphabet: the text stays well-formed, the bytes change.
		if sig[5] == 'A' {
			sig[5] = 'B'
		} else {
			sig[5] = 'A'
		}
	}
	status, body, err = post(client, *base+"lease", signing.Envelope(ch.ChallengeID, string(sig), payload))
	if err != nil {
		return err
	}
	if !json.Valid(body) {
		body, _ = json.Marshal(string(body))
	}
	emit("reply", "step", "lease", "status", status, "body", json.RawMessage(body))
	return nil
}

func mustJSON(v any) []byte {
	b, _ := json.Marshal(v)
	return b
}

func post(c *http.Client, url string, body []byte) (int, []byte, error) {
	resp, err := c.Post(url, "application/json", bytes.NewReader(body))
	if err != nil {
		return 0, nil, err
	}
	defer resp.Body.Close()
	b, err := io.ReadAll(io.LimitReader(resp.Body, 1<<20))
	return resp.StatusCode, b, err
}
