package frpwire

import (
	"crypto/aes"
	"crypto/cipher"
	"crypto/md5"
	"crypto/rand"
	"crypto/sha1"
	"crypto/subtle"
	"encoding/hex"
	"io"
	"strconv"
	"sync"

	"golang.org/x/crypto/pbkdf2"
)

// PrivilegeKey is frp's token proof: lowercase hex MD5 of the token followed by the
// decimal timestamp.
func PrivilegeKey(token string, timestamp int64) string {
	sum := md5.Sum([]byte(token + strconv.FormatInt(timestamp, 10)))
	return hex.EncodeToString(sum[:])
}

// CheckPrivilegeKey compares in constant time over all bytes.
func CheckPrivilegeKey(token string, timestamp int64, got string) bool {
	want := PrivilegeKey(token, timestamp)
	return subtle.ConstantTimeCompare([]byte(want), []byte(got)) == 1
}

// ControlKey is the control stream's AES-128 key: PBKDF2-HMAC-SHA1 over the token with
// the salt "frp", 64 rounds, 16 bytes.
func ControlKey(token string) []byte {
	return pbkdf2.Key([]byte(token), []byte("frp"), 64, 16, sha1.New)
}

// CryptoStream wraps a control stream after the LoginResp: each direction starts with its
// own random IV, sent in clear before the first encrypted byte.
type CryptoStream struct {
	raw   io.ReadWriter
	key   []byte
	wmu   sync.Mutex
	enc   cipher.Stream
	dec   cipher.Stream
	rmu   sync.Mutex
	wrErr error
}

func NewCryptoStream(raw io.ReadWriter, token string) *CryptoStream {
	return &CryptoStream{raw: raw, key: ControlKey(token)}
}

func (c *CryptoStream) Read(p []byte) (int, error) {
	c.rmu.Lock()
	defer c.rmu.Unlock()
	if c.dec == nil {
		iv := make([]byte, aes.BlockSize)
		if _, err := io.ReadFull(c.raw, iv); err != nil {
			return 0, err
		}
		block, err := aes.NewCipher(c.key)
		if err != nil {
			return 0, err
		}
		c.dec = cipher.NewCFBDecrypter(block, iv)
	}
	n, err := c.raw.Read(p)
	c.dec.XORKeyStream(p[:n], p[:n])
	return n, err
}

// Write encrypts p and writes it (with the IV before the first bytes) in one write.
func (c *CryptoStream) Write(p []byte) (int, error) {
	c.wmu.Lock()
	defer c.wmu.Unlock()
	if c.wrErr != nil {
		return 0, c.wrErr
	}
	var out []byte
	if c.enc == nil {
		iv := make([]byte, aes.BlockSize)
		if _, err := rand.Read(iv); err != nil {
			return 0, err
		}
		block, err := aes.NewCipher(c.key)
		if err != nil {
			return 0, err
		}
		c.enc = cipher.NewCFBEncrypter(block, iv)
		out = append(out, iv...)
	}
	start := len(out)
	out = append(out, p...)
	c.enc.XORKeyStream(out[start:], out[start:])
	if _, err := c.raw.Write(out); err != nil {
		c.wrErr = err
		return 0, err
	}
	return len(p), nil
}
