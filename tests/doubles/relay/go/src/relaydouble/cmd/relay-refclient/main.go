// relay-refclient is the reference client of the relay double: an frp client on the
// genuine yamux client ("frp"), and a signer of control-service requests ("control"). It
// proves the double with libraries other than ours, before our own client exists.
package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"os"
	"sync"
	"time"
)

func usage() {
	fmt.Fprint(os.Stderr, `usage:
  relay-refclient frp --config FILE --local HOST:PORT [--custom-head-byte]
  relay-refclient frp --server HOST:PORT --server-name NAME --ca FILE --token T --proxy NAME --remote-port N --local HOST:PORT
  relay-refclient control --url BASE --ca FILE --device ID --seed HEX64 --payload JSON [--flip-signature]
`)
	os.Exit(2)
}

func main() {
	if len(os.Args) < 2 {
		usage()
	}
	var err error
	switch os.Args[1] {
	case "frp":
		err = runFrp(os.Args[2:])
	case "control":
		err = runControl(os.Args[2:])
	default:
		usage()
	}
	if err != nil {
		emit("error", "error", err.Error())
		os.Exit(1)
	}
}

var outMu sync.Mutex

func emit(name string, kv ...any) {
	m := map[string]any{"t": time.Now().UnixMilli()}
	for i := 0; i+1 < len(kv); i += 2 {
		m[kv[i].(string)] = kv[i+1]
	}
	var b bytes.Buffer
	enc := json.NewEncoder(&b)
	enc.SetEscapeHTML(false)
	_ = enc.Encode(m)
	head, _ := json.Marshal(name)
	// "event" first, then the other members in name order.
	line := append(append([]byte(`{"event":`), head...), ',')
	line = append(line, bytes.TrimSpace(b.Bytes())[1:]...)
	outMu.Lock()
	defer outMu.Unlock()
	_, _ = os.Stdout.Write(append(line, '\n'))
}
