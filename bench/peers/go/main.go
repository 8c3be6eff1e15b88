// The Go net/http peer of bench/compare and bench/cli_compare: the same
// uploads, retrievals and downloads with one http.Client (keep-alive), the
// multipart body from mime/multipart and the record read by encoding/json.
// Command line and result line as in bench/measure.h, and for
// bench/cli_compare "batch FILE PURPOSE COUNT CONCURRENCY": COUNT uploads by
// CONCURRENCY goroutines sharing the client (as many idle connections kept
// as there are goroutines), each with a fresh Idempotency-Key as the tool
// sends. For bench/compare's rate and wan sections, "files PURPOSE
// CONCURRENCY LIST": every file named in LIST (one path a line) uploaded
// once, by CONCURRENCY goroutines; a 429 is retried with exponential backoff
// (at least its Retry-After) up to GO_PEER_TRIES tries in all (default 5);
// GO_PEER_IDLE idle connections kept per host (default: Go's own, 2).
package main

import (
	"bytes"
	"crypto/rand"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"mime/multipart"
	"net/http"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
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

// send sends req with the key and the version, and fails on anything but a 200.
func (p *peer) send(req *http.Request) *http.Response {
	req.SetBasicAuth(p.key, "")
	req.Header.Set("Tolvex-Version", "2014-12-08")
	resp, err := p.client.Do(req)
	if err != nil {
		fail("%v", err)
	}
	if resp.StatusCode != 200 {
		fail("status %d", resp.StatusCode)
	}
	return resp
}

func (p *peer) do(req *http.Request, v *fileUpload) {
	resp := p.send(req)
	defer resp.Body.Close()
	body, err := io.ReadAll(resp.Body)
	if err != nil {
		fail("%v", err)
	}
	if err := json.Unmarshal(body, v); err != nil {
		fail("%v", err)
	}
}

// uploadRequest builds an upload with the whole body in memory, as the
// library does; a non-empty key goes out as the Idempotency-Key.
func (p *peer) uploadRequest(path, purpose, key string) *http.Request {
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
	w.WriteField("purpose", purpose)
	part, _ := w.CreateFormFile("file", filepath.Base(path))
	if _, err := io.Copy(part, f); err != nil {
		fail("%v", err)
	}
	w.Close()
	req, _ := http.NewRequest("POST", p.base+"/files", &body)
	req.Header.Set("Content-Type", w.FormDataContentType())
	if key != "" {
		req.Header.Set("Idempotency-Key", key)
	}
	return req
}

// upload sends the upload and reads its record.
func (p *peer) upload(path, purpose, key string) fileUpload {
	var v fileUpload
	p.do(p.uploadRequest(path, purpose, key), &v)
	return v
}

// stream sends the same body with the file read while it is sent: the
// framing from mime/multipart around the open file, its length announced.
func (p *peer) stream(path string) fileUpload {
	f, err := os.Open(path)
	if err != nil {
		fail("%v", err)
	}
	defer f.Close()
	st, err := f.Stat()
	if err != nil {
		fail("%v", err)
	}
	var frame bytes.Buffer
	w := multipart.NewWriter(&frame)
	w.WriteField("purpose", "dispute_evidence")
	w.CreateFormFile("file", filepath.Base(path))
	head := append([]byte(nil), frame.Bytes()...)
	frame.Reset()
	w.Close()
	tail := frame.Bytes()
	body := io.MultiReader(bytes.NewReader(head), f, bytes.NewReader(tail))
	req, _ := http.NewRequest("POST", p.base+"/files", body)
	req.ContentLength = int64(len(head)) + st.Size() + int64(len(tail))
	req.Header.Set("Content-Type", w.FormDataContentType())
	var v fileUpload
	p.do(req, &v)
	return v
}

// download copies the contents of upload id into the file out.
func (p *peer) download(id, out string) int64 {
	req, _ := http.NewRequest("GET", p.base+"/files/"+id+"/contents", nil)
	resp := p.send(req)
	defer resp.Body.Close()
	f, err := os.Create(out)
	if err != nil {
		fail("%v", err)
	}
	n, err := io.Copy(f, resp.Body)
	if err != nil || f.Close() != nil {
		fail("download: %v", err)
	}
	return n
}

// idempotencyKey is a fresh random key for one upload.
func idempotencyKey() string {
	var idem [16]byte
	rand.Read(idem[:])
	return hex.EncodeToString(idem[:])
}

// batch makes count uploads of path, concurrency at once.
func (p *peer) batch(path, purpose string, count, concurrency int) {
	transport := http.DefaultTransport.(*http.Transport).Clone()
	transport.MaxIdleConnsPerHost = concurrency
	p.client.Transport = transport
	jobs := make(chan struct{}, count)
	for i := 0; i < count; i++ {
		jobs <- struct{}{}
	}
	close(jobs)
	inParallel(concurrency, func() {
		for range jobs {
			if u := p.upload(path, purpose, idempotencyKey()); u.ID == "" {
				fail("upload: no id")
			}
		}
	})
}

// inParallel runs work on n goroutines and returns when all have returned.
func inParallel(n int, work func()) {
	var wg sync.WaitGroup
	for g := 0; g < n; g++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			work()
		}()
	}
	wg.Wait()
}

// tryUpload sends one upload with the given idempotency key and returns the
// answer's status and Retry-After (0 when none); any error other than an
// answer is fatal.
func (p *peer) tryUpload(path, purpose, key string) (int, time.Duration) {
	req := p.uploadRequest(path, purpose, key)
	req.SetBasicAuth(p.key, "")
	req.Header.Set("Tolvex-Version", "2014-12-08")
	resp, err := p.client.Do(req)
	if err != nil {
		fail("%v", err)
	}
	io.Copy(io.Discard, resp.Body)
	resp.Body.Close()
	var after time.Duration
	if s, err := strconv.Atoi(resp.Header.Get("Retry-After")); err == nil && s > 0 {
		after = time.Duration(s) * time.Second
	}
	return resp.StatusCode, after
}

// files uploads every file of the list once, concurrency at once, retrying
// 429s with exponential backoff: 0.5 s doubling at each try, jittered to
// between half and all of it, and never less than the answer's Retry-After.
func (p *peer) files(purpose string, concurrency int, list string) (ok, failed, refused, requests int64) {
	tries := 5
	if n, err := strconv.Atoi(os.Getenv("GO_PEER_TRIES")); err == nil && n > 0 {
		tries = n
	}
	transport := http.DefaultTransport.(*http.Transport).Clone()
	if n, err := strconv.Atoi(os.Getenv("GO_PEER_IDLE")); err == nil && n > 0 {
		transport.MaxIdleConnsPerHost = n
	}
	p.client.Transport = transport
	data, err := os.ReadFile(list)
	if err != nil {
		fail("%v", err)
	}
	jobs := make(chan string, 1<<16)
	for _, line := range strings.Split(strings.TrimSpace(string(data)), "\n") {
		jobs <- line
	}
	close(jobs)
	inParallel(concurrency, func() {
		for path := range jobs {
			key := idempotencyKey()
			done := false
			for try := 0; try < tries && !done; try++ {
				status, after := p.tryUpload(path, purpose, key)
				atomic.AddInt64(&requests, 1)
				switch {
				case status == 200:
					done = true
				case status == 429:
					atomic.AddInt64(&refused, 1)
					if try+1 < tries {
						var r [1]byte
						rand.Read(r[:])
						wait := time.Duration(float64(500*time.Millisecond<<try) * (0.5 + float64(r[0])/510))
						if wait < after {
							wait = after
						}
						time.Sleep(wait)
					}
				default:
					try = tries
				}
			}
			if done {
				atomic.AddInt64(&ok, 1)
			} else {
				atomic.AddInt64(&failed, 1)
			}
		}
	})
	return
}

func main() {
	if len(os.Args) < 3 || os.Getenv("TOLVEX_UPLOADS_URL") == "" || os.Getenv("TOLVEX_KEY") == "" {
		fail("usage: %s rt FILE COUNT | upload FILE | stream FILE | download ID OUT | batch FILE PURPOSE COUNT CONCURRENCY | files PURPOSE CONCURRENCY LIST (with TOLVEX_UPLOADS_URL, TOLVEX_KEY)", os.Args[0])
	}
	p := &peer{client: &http.Client{Timeout: 80 * time.Second}, base: os.Getenv("TOLVEX_UPLOADS_URL"), key: os.Getenv("TOLVEX_KEY")}
	if os.Args[1] == "files" && len(os.Args) == 5 {
		concurrency, _ := strconv.Atoi(os.Args[3])
		start, cpu := time.Now(), cpuSeconds()
		ok, failed, refused, requests := p.files(os.Args[2], concurrency, os.Args[4])
		fmt.Printf("{\"ops\":%d,\"failed\":%d,\"refused\":%d,\"requests\":%d,\"wall_s\":%.6f,\"cpu_s\":%.6f}\n",
			ok, failed, refused, requests, time.Since(start).Seconds(), cpuSeconds()-cpu)
		return
	}
	if os.Args[1] == "batch" && len(os.Args) == 6 {
		count, _ := strconv.Atoi(os.Args[4])
		concurrency, _ := strconv.Atoi(os.Args[5])
		start, cpu := time.Now(), cpuSeconds()
		p.batch(os.Args[2], os.Args[3], count, concurrency)
		fmt.Printf("{\"ops\":%d,\"wall_s\":%.6f,\"cpu_s\":%.6f}\n", count,
			time.Since(start).Seconds(), cpuSeconds()-cpu)
		return
	}
	if os.Args[1] == "download" && len(os.Args) == 4 {
		p.client.Timeout = 0
		start, cpu := time.Now(), cpuSeconds()
		n := p.download(os.Args[2], os.Args[3])
		fmt.Printf("{\"ops\":1,\"wall_s\":%.6f,\"cpu_s\":%.6f,\"bytes\":%d}\n",
			time.Since(start).Seconds(), cpuSeconds()-cpu, n)
		return
	}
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
	if os.Args[1] == "upload" || os.Args[1] == "stream" {
		p.client.Timeout = 0
		var u fileUpload
		if os.Args[1] == "stream" {
			u = p.stream(path)
		} else {
			u = p.upload(path, "dispute_evidence", "")
		}
		if u.Size != st.Size() {
			fail("upload: size %d", u.Size)
		}
		report(1)
		return
	}
	count, _ := strconv.ParseInt(os.Args[3], 10, 64)
	for i := int64(0); i < count; i++ {
		u := p.upload(path, "dispute_evidence", "")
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
