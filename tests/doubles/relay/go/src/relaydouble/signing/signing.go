// Package signing is the control service's signed-request format: the public key text, the
// signed message over a challenge nonce and the payload's digest, and the envelope.
package signing

import (
	"bytes"
	"crypto/ed25519"
	"crypto/sha256"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"errors"
	"io"
)

// Label opens every signed message; it names the protocol and its version.
const Label = "QUORVEL-FRP/v1\n"

// spkiPrefix is the DER SubjectPublicKeyInfo head of an Ed25519 key (RFC 8410).
var spkiPrefix = []byte{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00}

func PublicKeyText(pub ed25519.PublicKey) string {
	return base64.StdEncoding.EncodeToString(append(append([]byte{}, spkiPrefix...), pub...))
}

var ErrPublicKey = errors.New("public key is not the Base64 of an Ed25519 SubjectPublicKeyInfo")

func ParsePublicKeyText(text string) (ed25519.PublicKey, error) {
	if len(text) != 60 {
		return nil, ErrPublicKey
	}
	der, err := base64.StdEncoding.Strict().DecodeString(text)
	if err != nil || len(der) != 44 || !bytes.Equal(der[:12], spkiPrefix) {
		return nil, ErrPublicKey
	}
	return ed25519.PublicKey(der[12:]), nil
}

// Message is the byte string that is signed: the label, the nonce, a line feed and the
// SHA-256 of the exact payload bytes in lowercase hex.
func Message(nonce string, payload []byte) []byte {
	sum := sha256.Sum256(payload)
	return []byte(Label + nonce + "\n" + hex.EncodeToString(sum[:]))
}

func Sign(priv ed25519.PrivateKey, nonce string, payload []byte) string {
	return base64.StdEncoding.EncodeToString(ed25519.Sign(priv, Message(nonce, payload)))
}

// Verify checks with Go's own Ed25519, independent of the host's OpenSSL.
func Verify(pub ed25519.PublicKey, nonce string, payload []byte, signature string) bool {
	sig, err := base64.StdEncoding.Strict().DecodeString(signature)
	if err != nil || len(sig) != ed25519.SignatureSize || len(signature) != 88 {
		return false
	}
	return ed25519.Verify(pub, Message(nonce, payload), sig)
}

// Envelope writes the request body byte for byte, the payload bytes unchanged.
func Envelope(challengeID, signature string, payload []byte) []byte {
	id, _ := json.Marshal(challengeID)
	sig, _ := json.Marshal(signature)
	var b bytes.Buffer
	b.WriteString(`{"challengeId":`)
	b.Write(id)
	b.WriteString(`,"signature":`)
	b.Write(sig)
	b.WriteString(`,"payload":`)
	b.Write(payload)
	b.WriteString(`}`)
	return b.Bytes()
}

var ErrEnvelope = errors.New("envelope is not {\"challengeId\":...,\"signature\":...,\"payload\":{...}} byte for byte")

// ParseEnvelope decodes an envelope keeping the payload's exact bytes, and refuses any
// envelope that is not written exactly as Envelope writes it (key order, no spaces).
func ParseEnvelope(body []byte) (challengeID, signature string, payload []byte, err error) {
	var e struct {
		ChallengeID *string          `json:"challengeId"`
		Signature   *string          `json:"signature"`
		Payload     *json.RawMessage `json:"payload"`
	}
	dec := json.NewDecoder(bytes.NewReader(body))
	dec.DisallowUnknownFields()
	if err = dec.Decode(&e); err != nil {
		return "", "", nil, ErrEnvelope
	}
	if _, tail := dec.Token(); tail != io.EOF {
		return "", "", nil, ErrEnvelope
	}
	if e.ChallengeID == nil || e.Signature == nil || e.Payload == nil || len(*e.Payload) == 0 || (*e.Payload)[0] != '{' {
		return "", "", nil, ErrEnvelope
	}
	if !bytes.Equal(body, Envelope(*e.ChallengeID, *e.Signature, *e.Payload)) {
		return "", "", nil, ErrEnvelope
	}
	return *e.ChallengeID, *e.Signature, []byte(*e.Payload), nil
}

// Canonical re-writes a JSON object compactly with its keys in byte order (numbers as
// written), so a payload can be checked to be in the form the client must sign.
func Canonical(payload []byte) ([]byte, error) {
	dec := json.NewDecoder(bytes.NewReader(payload))
	dec.UseNumber()
	var v map[string]any
	if err := dec.Decode(&v); err != nil {
		return nil, err
	}
	if _, tail := dec.Token(); tail != io.EOF {
		return nil, errors.New("trailing data after the payload")
	}
	var b bytes.Buffer
	enc := json.NewEncoder(&b)
	enc.SetEscapeHTML(false)
	if err := enc.Encode(v); err != nil {
		return nil, err
	}
	return bytes.TrimSuffix(b.Bytes(), []byte("\n")), nil
}
