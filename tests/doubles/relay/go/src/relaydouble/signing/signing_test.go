package signing

import (
	"crypto/ed25519"
	"strings"
	"testing"
)

func vectorKey() ed25519.PrivateKey {
	seed := make([]byte, 32)
	for i := range seed {
		seed[i] = byte(i)
	}
	return ed25519.NewKeyFromSeed(seed)
}

func vectorPayload(pub string) []byte {
	return []byte(`{"deviceId":"123456","operation":"acquire","publicKey":"` + pub +
		`","requestId":"` + strings.Repeat("0", 62) + `aa"}`)
}

// The control client's vector: seed 00..1f, nonce "nonceABC". The double must accept the
// signature made by the host's OpenSSL and refuse it once any byte moves.
func TestControlClientVector(t *testing.T) {
	const want = "MBUFlgiAyh7z1xXCehEdZY/xy0OuttWHnPr1nnIcEi37mt5akqT2XhF0hkgxq8L9FAj5RqoeD5B14u130EIuBA=="
	key := vectorKey()
	pubText := PublicKeyText(key.Public().(ed25519.PublicKey))
	if len(pubText) != 60 {
		t.Fatalf("public key text %q", pubText)
	}
	pub, err := ParsePublicKeyText(pubText)
	if err != nil {
		t.Fatal(err)
	}
	payload := vectorPayload(pubText)
	if !Verify(pub, "nonceABC", payload, want) {
		t.Fatal("vector signature refused")
	}
	if got := Sign(key, "nonceABC", payload); got != want {
		t.Fatalf("signature %s", got)
	}
	flipped := []byte(want)
	flipped[10] ^= 1
	tampered := append([]byte{}, payload...)
	tampered[len(tampered)-3] = 'b'
	if Verify(pub, "nonceABC", payload, string(flipped)) || Verify(pub, "nonceABD", payload, want) ||
		Verify(pub, "nonceABC", tampered, want) || Verify(pub, "nonceABC", payload, strings.TrimSuffix(want, "==")) {
		t.Fatal("a changed signature, nonce or payload verified")
	}
}

func TestEnvelopeKeepsPayloadBytes(t *testing.T) {
	payload := []byte(`{"a":1.50,"b":"x"}`)
	env := Envelope("id-1", "c2ln", payload)
	if string(env) != `{"challengeId":"id-1","signature":"c2ln","payload":{"a":1.50,"b":"x"}}` {
		t.Fatalf("envelope %s", env)
	}
	id, sig, got, err := ParseEnvelope(env)
	if err != nil || id != "id-1" || sig != "c2ln" || string(got) != string(payload) {
		t.Fatalf("parsed %q %q %q %v", id, sig, got, err)
	}
	for _, bad := range []string{
		`{"challengeId":"id-1", "signature":"c2ln","payload":{}}`,
		`{"signature":"c2ln","challengeId":"id-1","payload":{}}`,
		`{"challengeId":"id-1","signature":"c2ln","payload":{},"x":1}`,
		`{"challengeId":"id-1","signature":"c2ln","payload":{}}x`,
		`{"challengeId":"id-1","signature":"c2ln","payload":[1]}`,
		`{"challengeId":"id-1","signature":"c2ln"}`,
	} {
		if _, _, _, err := ParseEnvelope([]byte(bad)); err == nil {
			t.Errorf("accepted %s", bad)
		}
	}
}

func TestCanonical(t *testing.T) {
	cases := map[string]string{
		`{"b":1,"a":"<&>"}`:     `{"a":"<&>","b":1}`,
		`{ "a" : 10000000000 }`: `{"a":10000000000}`,
	}
	for in, want := range cases {
		got, err := Canonical([]byte(in))
		if err != nil || string(got) != want {
			t.Errorf("%s: %s %v", in, got, err)
		}
	}
	if _, err := Canonical([]byte(`{"a":1} {}`)); err == nil {
		t.Error("trailing value accepted")
	}
}
