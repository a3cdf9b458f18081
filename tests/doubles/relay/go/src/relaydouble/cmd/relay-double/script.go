// Scripted answers of the control service, set through the admin port.

package main

import (
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"strings"
	"time"
)

// rule is one scripted answer of the control service, used `times` times (default 1).
type rule struct {
	Endpoint  string          `json:"endpoint"`  // "challenge", "lease", "discovery" or "" for any
	Operation string          `json:"operation"` // lease operation to match, "" for any
	Times     int             `json:"times"`
	DelayMs   int             `json:"delayMs"`
	Status    int             `json:"status"`
	ErrorCode string          `json:"errorCode"`
	Body      *string         `json:"body"`
	BodySize  int             `json:"bodySize"`
	Location  string          `json:"location"`
	Merge     json.RawMessage `json:"merge"`
}

func (r *rule) replaces() bool {
	return (r.Status != 0 && r.Status != 200) || r.Body != nil || r.BodySize > 0 || r.Location != "" || r.ErrorCode != ""
}

func (c *controlService) takeRule(endpoint, operation string) *rule {
	c.mu.Lock()
	defer c.mu.Unlock()
	for i, r := range c.rules {
		if (r.Endpoint == "" || r.Endpoint == endpoint) && (r.Operation == "" || r.Operation == operation) {
			r.Times--
			if r.Times <= 0 {
				c.rules = append(c.rules[:i], c.rules[i+1:]...)
			}
			return r
		}
	}
	return nil
}

// scripted answers with a rule: after its delay, either its own answer in place of the
// normal one (made by normal only when needed), or the normal answer with the rule's
// members merged over it.
func (c *controlService) scripted(r *rule, endpoint string, normal func() reply) reply {
	if r == nil {
		return normal()
	}
	if r.DelayMs > 0 {
		time.Sleep(time.Duration(r.DelayMs) * time.Millisecond)
	}
	if !r.replaces() {
		base := normal()
		if len(r.Merge) > 0 && base.status == 200 {
			if merged, err := mergePatch(base.body, r.Merge); err == nil {
				base.body = merged
				base.scripted = true
				emit("control-scripted", "endpoint", endpoint, "merged", json.RawMessage(r.Merge))
			}
		}
		return base
	}
	out := reply{status: r.Status, location: r.Location, scripted: true}
	if out.status == 0 {
		out.status = 200
		if r.Location != "" {
			out.status = 302
		}
	}
	switch {
	case r.Body != nil:
		out.body = []byte(*r.Body)
	case r.BodySize > 0:
		// A JSON object padded to exactly the size asked for, so that only the size is wrong.
		n := r.BodySize
		if n < 8 {
			n = 8
		}
		out.body = []byte(`{"p":"` + strings.Repeat("a", n-8) + `"}`)
	case r.ErrorCode != "":
		out.body = jsonBody(map[string]string{"errorCode": r.ErrorCode})
		out.errorCode = r.ErrorCode
	default:
		out.body = []byte("{}")
	}
	emit("control-scripted", "endpoint", endpoint, "status", out.status, "errorCode", out.errorCode)
	return out
}

func (c *controlService) addRules(body []byte) error {
	trimmed := bytes.TrimSpace(body)
	var rules []*rule
	if len(trimmed) > 0 && trimmed[0] == '[' {
		if err := decodeStrict(body, &rules); err != nil {
			return err
		}
	} else {
		var r rule
		if err := decodeStrict(body, &r); err != nil {
			return err
		}
		rules = append(rules, &r)
	}
	for _, r := range rules {
		switch r.Endpoint {
		case "", "challenge", "lease", "discovery":
		default:
			return fmt.Errorf("endpoint %q is not \"challenge\", \"lease\", \"discovery\" or empty", r.Endpoint)
		}
		if r.Times <= 0 {
			r.Times = 1
		}
		if len(r.Merge) > 0 && (r.Merge[0] != '{') {
			return errors.New("merge must be a JSON object")
		}
	}
	c.mu.Lock()
	c.rules = append(c.rules, rules...)
	c.mu.Unlock()
	return nil
}

func (c *controlService) clearRules() {
	c.mu.Lock()
	c.rules = nil
	c.mu.Unlock()
}

// mergePatch applies an RFC 7386 merge patch: members replace, null removes, objects merge.
func mergePatch(doc, patch []byte) ([]byte, error) {
	var d, p any
	dec := json.NewDecoder(bytes.NewReader(doc))
	dec.UseNumber()
	if err := dec.Decode(&d); err != nil {
		return nil, err
	}
	dec = json.NewDecoder(bytes.NewReader(patch))
	dec.UseNumber()
	if err := dec.Decode(&p); err != nil {
		return nil, err
	}
	return jsonBody(mergeValue(d, p)), nil
}

func mergeValue(d, p any) any {
	pm, ok := p.(map[string]any)
	if !ok {
		return p
	}
	dm, ok := d.(map[string]any)
	if !ok {
		dm = map[string]any{}
	}
	for k, v := range pm {
		if v == nil {
			delete(dm, k)
		} else {
			dm[k] = mergeValue(dm[k], v)
		}
	}
	return dm
}
