package main

import (
	"bytes"
	"encoding/json"
	"os"
	"sync"
	"time"
)

var outMu sync.Mutex

func emitLine(v any) {
	var b bytes.Buffer
	enc := json.NewEncoder(&b)
	enc.SetEscapeHTML(false)
	if err := enc.Encode(v); err != nil {
		return
	}
	outMu.Lock()
	defer outMu.Unlock()
	_, _ = os.Stdout.Write(b.Bytes())
}

// emit writes one JSON event line: {"event":name,"t":unix-ms, key: value...}.
func emit(name string, kv ...any) {
	m := map[string]any{"t": time.Now().UnixMilli()}
	for i := 0; i+1 < len(kv); i += 2 {
		k, _ := kv[i].(string)
		if err, ok := kv[i+1].(error); ok {
			m[k] = err.Error()
		} else {
			m[k] = kv[i+1]
		}
	}
	emitLine(eventLine(name, m))
}

// eventLine puts "event" first and the other members in name order, so that a reader
// can match a line by its start.
func eventLine(name string, m map[string]any) json.RawMessage {
	var b bytes.Buffer
	enc := json.NewEncoder(&b)
	enc.SetEscapeHTML(false)
	_ = enc.Encode(m)
	head, _ := json.Marshal(name)
	rest := bytes.TrimSpace(b.Bytes())
	out := append([]byte(`{"event":`), head...)
	if len(rest) > 2 {
		out = append(append(out, ','), rest[1:]...)
	} else {
		out = append(out, '}')
	}
	return out
}
