// Package frpwire holds frp's v1 wire format as both ends of the relay see it: the framed
// JSON messages, the token's privilege key and the control stream's AES-128-CFB layer.
package frpwire

import (
	"encoding/binary"
	"encoding/json"
	"errors"
	"fmt"
	"io"
)

// MaxMessageLength is the largest JSON body either side accepts; longer frames end the
// connection they came on.
const MaxMessageLength = 10240

// Message type bytes of frp's v1 protocol.
const (
	TypeLogin              byte = 'o'
	TypeLoginResp          byte = '1'
	TypeNewProxy           byte = 'p'
	TypeNewProxyResp       byte = '2'
	TypeCloseProxy         byte = 'c'
	TypeNewWorkConn        byte = 'w'
	TypeReqWorkConn        byte = 'r'
	TypeStartWorkConn      byte = 's'
	TypeNewVisitorConn     byte = 'v'
	TypeNewVisitorConnResp byte = '3'
	TypePing               byte = 'h'
	TypePong               byte = '4'
	TypeUDPPacket          byte = 'u'
	TypeNatHoleVisitor     byte = 'i'
	TypeNatHoleClient      byte = 'n'
	TypeNatHoleResp        byte = 'm'
	TypeNatHoleSid         byte = '5'
	TypeNatHoleReport      byte = '6'
)

var knownTypes = map[byte]bool{
	TypeLogin: true, TypeLoginResp: true, TypeNewProxy: true, TypeNewProxyResp: true,
	TypeCloseProxy: true, TypeNewWorkConn: true, TypeReqWorkConn: true, TypeStartWorkConn: true,
	TypeNewVisitorConn: true, TypeNewVisitorConnResp: true, TypePing: true, TypePong: true,
	TypeUDPPacket: true, TypeNatHoleVisitor: true, TypeNatHoleClient: true, TypeNatHoleResp: true,
	TypeNatHoleSid: true, TypeNatHoleReport: true,
}

var (
	ErrUnknownType = errors.New("unknown message type")
	ErrTooLong     = errors.New("message length exceeds 10240")
	ErrNegative    = errors.New("negative message length")
)

// Frame is one message as it travels: its type byte and the raw JSON body.
type Frame struct {
	Type byte
	Body []byte
}

// ReadFrame reads one frame, refusing unknown types and lengths outside 0..10240 before
// reading the body, as frp does.
func ReadFrame(r io.Reader) (Frame, error) {
	var head [9]byte
	if _, err := io.ReadFull(r, head[:1]); err != nil {
		return Frame{}, err
	}
	if !knownTypes[head[0]] {
		return Frame{Type: head[0]}, fmt.Errorf("%w 0x%02x", ErrUnknownType, head[0])
	}
	if _, err := io.ReadFull(r, head[1:]); err != nil {
		return Frame{}, err
	}
	n := int64(binary.BigEndian.Uint64(head[1:]))
	if n > MaxMessageLength {
		return Frame{Type: head[0]}, ErrTooLong
	}
	if n < 0 {
		return Frame{Type: head[0]}, ErrNegative
	}
	body := make([]byte, n)
	if _, err := io.ReadFull(r, body); err != nil {
		return Frame{}, err
	}
	return Frame{Type: head[0], Body: body}, nil
}

// Encode writes a frame's bytes: type, big-endian int64 length, body.
func Encode(t byte, body []byte) []byte {
	out := make([]byte, 9+len(body))
	out[0] = t
	binary.BigEndian.PutUint64(out[1:9], uint64(len(body)))
	copy(out[9:], body)
	return out
}

// WriteMsg marshals m and writes it as one frame in a single write, so that a frame is
// never interleaved with another writer's on a shared stream.
func WriteMsg(w io.Writer, t byte, m any) error {
	body, err := json.Marshal(m)
	if err != nil {
		return err
	}
	_, err = w.Write(Encode(t, body))
	return err
}

// ReadMsg reads one frame that must be of type want and decodes it into m.
func ReadMsg(r io.Reader, want byte, m any) error {
	f, err := ReadFrame(r)
	if err != nil {
		return err
	}
	if f.Type != want {
		return fmt.Errorf("expected message %q, got %q", want, f.Type)
	}
	return json.Unmarshal(f.Body, m)
}
