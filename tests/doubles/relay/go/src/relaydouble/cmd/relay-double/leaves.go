// Certificates as the services present them, and the names of TLS versions for events.

package main

import (
	"crypto/tls"
	"fmt"

	"relaydouble/pki"
)

// leafSet is a service's certificate and the two wrong ones its certificate switch offers.
type leafSet struct {
	good, other, wrong tls.Certificate
}

func newLeafSet(own, other *pki.Authority, names ...string) (*leafSet, error) {
	var l leafSet
	var err error
	if l.good, err = own.Leaf(names...); err != nil {
		return nil, err
	}
	if l.other, err = other.Leaf(names...); err != nil {
		return nil, err
	}
	if l.wrong, err = own.Leaf("wrong-name.test"); err != nil {
		return nil, err
	}
	return &l, nil
}

// pick returns the leaf that the switch names ("", "other-ca" or "wrong-name").
func (l *leafSet) pick(which string) *tls.Certificate {
	switch which {
	case "other-ca":
		return &l.other
	case "wrong-name":
		return &l.wrong
	}
	return &l.good
}

func tlsVersionName(v uint16) string {
	switch v {
	case tls.VersionTLS12:
		return "TLS 1.2"
	case tls.VersionTLS13:
		return "TLS 1.3"
	}
	return fmt.Sprintf("0x%04x", v)
}
