// The Go net/http peer of bench/compare: the same uploads and retrievals
// with one http.Client (keep-alive), the multipart body from mime/multipart
// and the record read by encoding/json. Command line and result line as in
// bench/measure.h.
package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"io"
	"mime/multipart"
	"net/http"
	"os"
	"path/filepath"
	"strconv"
	"syscall"
	"time"
)

type fileUpload struct {
	ID   string `json:"id"`
	Size int64  `json:"size"`
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(1)
}

func cpuSeconds() float64 {
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return float64(ru.Utime.Sec+ru.Stime.Sec) + float64(ru.Utime.Usec+ru.Stime.Usec)/1e6
}

type peer struct {
	client *http.Client
	base   string
	key    string
}

func (p *peer) do(req *http.Request, v *fileUpload) {
	req.SetBasicAuth(p.key, "")
	req.Header.Set("Tolvex-Version", "2014-12-08")
	resp, err := p.client.Do(req)
	if err != nil {
		fail("%v", err)
	}
	defer resp.Body.Close()
	body, err := io.ReadAll(resp.Body)
	if err != nil || resp.StatusCode != 200 {
		fail("status %d: %v", resp.StatusCode, err)
	}
	if err := json.Unmarshal(body, v); err != nil {
		fail("%v", err)
	}
}

// upload builds the whole body in memory first, as the library does.
func (p *peer) upload(path string) fileUpload {
	f, err := os.Open(path)
	if err != nil {
		fail("%v", err)
	}
	defer f.Close()
	var body bytes.Buffer
	if st, err := f.Stat(); err == nil {
		body.Grow(int(st.Size()) + 1024)
	}
	w := multipart.NewWriter(&body)
	w.WriteField("purpose", "dispute_evidence")
	part, _ := w.CreateFormFile("file", filepath.Base(path))
	if _, err := io.Copy(part, f); err != nil {
		fail("%v", err)
	}
	w.Close()
	req, _ := http.NewRequest("POST", p.base+"/files", &body)
	req.Header.Set("Content-Type", w.FormDataContentType())
	var v fileUpload
	p.do(req, &v)
	return v
}

func main() {
	if len(os.Args) < 3 || os.Getenv("TOLVEX_UPLOADS_URL") == "" || os.Getenv("TOLVEX_KEY") == "" {
		fail("usage: %s rt FILE COUNT | upload FILE (with TOLVEX_UPLOADS_URL, TOLVEX_KEY)", os.Args[0])
	}
	p := &peer{client: &http.Client{Timeout: 80 * time.Second}, base: os.Getenv("TOLVEX_UPLOADS_URL"), key: os.Getenv("TOLVEX_KEY")}
	path := os.Args[2]
	st, err := os.Stat(path)
	if err != nil {
		fail("%v", err)
	}
	start, cpu := time.Now(), cpuSeconds()
	report := func(ops int64) {
		fmt.Printf("{\"ops\":%d,\"wall_s\":%.6f,\"cpu_s\":%.6f,\"bytes\":%d}\n", ops,
			time.Since(start).Seconds(), cpuSeconds()-cpu, ops*st.Size())
	}
	if os.Args[1] == "upload" {
		if u := p.upload(path); u.Size != st.Size() {
			fail("upload: size %d", u.Size)
		}
		report(1)
		return
	}
	count, _ := strconv.ParseInt(os.Args[3], 10, 64)
	for i := int64(0); i < count; i++ {
		u := p.upload(path)
		if u.Size != st.Size() || u.ID == "" {
			fail("upload: unexpected record")
		}
		req, _ := http.NewRequest("GET", p.base+"/files/"+u.ID, nil)
		var g fileUpload
		p.do(req, &g)
		if g.ID != u.ID {
			fail("get: identifiers differ")
		}
	}
	report(count)
}
