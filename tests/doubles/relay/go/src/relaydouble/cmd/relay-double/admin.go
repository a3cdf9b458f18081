package main

import (
	"io"
	"net"
	"net/http"
	"time"
)

// adminServer is the plain-HTTP scripting port on loopback.
type adminServer struct {
	faults  *faultState
	relay   *relay
	control *controlService
}

func (a *adminServer) serve(ln net.Listener) {
	mux := http.NewServeMux()
	mux.HandleFunc("/faults", a.faultsHandler)
	mux.HandleFunc("/script", a.scriptHandler)
	mux.HandleFunc("/log", a.logHandler)
	mux.HandleFunc("/drop", a.dropHandler)
	mux.HandleFunc("/state", a.stateHandler)
	srv := &http.Server{Handler: mux, ErrorLog: quietLog(), ReadHeaderTimeout: 10 * time.Second}
	_ = srv.Serve(ln)
}

func writeJSON(w http.ResponseWriter, status int, v any) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	_, _ = w.Write(append(jsonBody(v), '\n'))
}

func badRequest(w http.ResponseWriter, err error) {
	writeJSON(w, 400, map[string]string{"error": err.Error()})
}

func readBody(w http.ResponseWriter, r *http.Request) ([]byte, bool) {
	b, err := io.ReadAll(io.LimitReader(r.Body, 1<<20))
	if err != nil {
		badRequest(w, err)
		return nil, false
	}
	return b, true
}

func methodNotAllowed(w http.ResponseWriter) {
	writeJSON(w, 405, map[string]string{"error": "method not allowed"})
}

func (a *adminServer) faultsHandler(w http.ResponseWriter, r *http.Request) {
	switch r.Method {
	case http.MethodGet:
		writeJSON(w, 200, a.faults.get())
	case http.MethodPost:
		b, ok := readBody(w, r)
		if !ok {
			return
		}
		s, err := a.faults.merge(b)
		if err != nil {
			badRequest(w, err)
			return
		}
		emit("faults", "switches", s)
		writeJSON(w, 200, s)
	case http.MethodDelete:
		a.faults.reset()
		emit("faults", "switches", a.faults.get())
		writeJSON(w, 200, a.faults.get())
	default:
		methodNotAllowed(w)
	}
}

func (a *adminServer) scriptHandler(w http.ResponseWriter, r *http.Request) {
	switch r.Method {
	case http.MethodGet:
		writeJSON(w, 200, a.control.state()["rules"])
	case http.MethodPost:
		b, ok := readBody(w, r)
		if !ok {
			return
		}
		if err := a.control.addRules(b); err != nil {
			badRequest(w, err)
			return
		}
		writeJSON(w, 200, a.control.state()["rules"])
	case http.MethodDelete:
		a.control.clearRules()
		writeJSON(w, 200, []any{})
	default:
		methodNotAllowed(w)
	}
}

func (a *adminServer) logHandler(w http.ResponseWriter, r *http.Request) {
	c := a.control
	switch r.Method {
	case http.MethodGet:
		c.mu.Lock()
		entries := append([]logEntry{}, c.log...)
		c.mu.Unlock()
		writeJSON(w, 200, entries)
	case http.MethodDelete:
		c.mu.Lock()
		c.log = nil
		c.mu.Unlock()
		writeJSON(w, 200, []any{})
	default:
		methodNotAllowed(w)
	}
}

func (a *adminServer) dropHandler(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPost {
		methodNotAllowed(w)
		return
	}
	a.relay.dropAll()
	writeJSON(w, 200, map[string]bool{"dropped": true})
}

func (a *adminServer) stateHandler(w http.ResponseWriter, r *http.Request) {
	st := a.control.state()
	delete(st, "rules")
	for k, v := range a.relay.state() {
		st[k] = v
	}
	writeJSON(w, 200, st)
}
