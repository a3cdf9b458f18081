package frpwire

import (
	"bytes"
	"encoding/binary"
	"encoding/hex"
	"errors"
	"io"
	"net"
	"testing"
)

// Vectors computed with Go's x/crypto and cross-checked with openssl and md5sum.
func TestTokenVectors(t *testing.T) {
	const token = "0123456789abcdef-test-token"
	if got := PrivilegeKey(token, 1700000000); got != "e372c2e88c8dabbc7ef00993789fcb78" {
		t.Fatalf("privilege key %s", got)
	}
	if !CheckPrivilegeKey(token, 1700000000, "e372c2e88c8dabbc7ef00993789fcb78") ||
		CheckPrivilegeKey(token, 1700000001, "e372c2e88c8dabbc7ef00993789fcb78") ||
		CheckPrivilegeKey(token, 1700000000, "e372c2e88c8dabbc7ef00993789fcb7") {
		t.Fatal("privilege key check")
	}
	if got := hex.EncodeToString(ControlKey(token)); got != "11495dd4d365054594d831462b99f4fa" {
		t.Fatalf("control key %s", got)
	}
}

func TestReqWorkConnFrameBytes(t *testing.T) {
	var b bytes.Buffer
	if err := WriteMsg(&b, TypeReqWorkConn, &ReqWorkConn{}); err != nil {
		t.Fatal(err)
	}
	if got := hex.EncodeToString(b.Bytes()); got != "7200000000000000027b7d" {
		t.Fatalf("frame %s", got)
	}
}

func TestReadFrameRefusals(t *testing.T) {
	head := func(typ byte, n int64) []byte {
		out := make([]byte, 9)
		out[0] = typ
		binary.BigEndian.PutUint64(out[1:], uint64(n))
		return out
	}
	at10240 := append(head('o', 10240), bytes.Repeat([]byte(" "), 10240)...)
	cases := []struct {
		name string
		in   []byte
		want error
	}{
		{"unknown type", head('x', 2), ErrUnknownType},
		{"v2 magic byte", head(0, 2), ErrUnknownType},
		{"one over the limit", head('o', 10241), ErrTooLong},
		{"negative", head('o', -1), ErrNegative},
		{"short body", append(head('o', 5), '{', '}'), io.ErrUnexpectedEOF},
		{"at the limit", at10240, nil},
	}
	for _, c := range cases {
		_, err := ReadFrame(bytes.NewReader(c.in))
		if c.want == nil && err != nil || c.want != nil && !errors.Is(err, c.want) {
			t.Errorf("%s: got %v, want %v", c.name, err, c.want)
		}
	}
}

// Both directions of a control stream through the cipher layer, over a real pipe: each
// side's IV goes first, and the messages come out whole and in order.
func TestCryptoStreamBothWays(t *testing.T) {
	a, b := net.Pipe()
	defer a.Close()
	defer b.Close()
	ca := NewCryptoStream(a, "0123456789abcdef-test-token")
	cb := NewCryptoStream(b, "0123456789abcdef-test-token")
	go func() {
		_ = WriteMsg(ca, TypeNewProxy, &NewProxy{ProxyName: "desk", ProxyType: "tcp", RemotePort: 12345})
		_ = WriteMsg(ca, TypeReqWorkConn, &ReqWorkConn{})
	}()
	var np NewProxy
	if err := ReadMsg(cb, TypeNewProxy, &np); err != nil || np.RemotePort != 12345 || np.ProxyName != "desk" {
		t.Fatalf("first message %+v %v", np, err)
	}
	var rw ReqWorkConn
	if err := ReadMsg(cb, TypeReqWorkConn, &rw); err != nil {
		t.Fatal(err)
	}
	// A reader with another token sees garbage, never the frame.
	x, y := net.Pipe()
	defer x.Close()
	defer y.Close()
	go func() {
		_ = WriteMsg(NewCryptoStream(x, "0123456789abcdef-test-token"), TypeReqWorkConn, &ReqWorkConn{})
	}()
	if f, err := ReadFrame(NewCryptoStream(y, "another-token-0123456789")); err == nil && f.Type == TypeReqWorkConn && string(f.Body) == "{}" {
		t.Fatal("decrypted with the wrong key")
	}
}
