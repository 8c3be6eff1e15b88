// The Go peer of bench/cli_compare: uploads one file COUNT times with
// CONCURRENCY goroutines sharing one http.Client (keep-alive, as many idle
// connections kept as there are goroutines), each upload with a fresh
// Idempotency-Key as the tool sends, the multipart body from
// mime/multipart and the record read by encoding/json. Prints one result
// line: {"ops":N,"wall_s":S,"cpu_s":S}.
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
	"sync"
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

func upload(client *http.Client, base, key, path, purpose string) error {
	f, err := os.Open(path)
	if err != nil {
		return err
	}
	defer f.Close()
	var body bytes.Buffer
	w := multipart.NewWriter(&body)
	w.WriteField("purpose", purpose)
	part, _ := w.CreateFormFile("file", filepath.Base(path))
	if _, err := io.Copy(part, f); err != nil {
		return err
	}
	w.Close()
	req, _ := http.NewRequest("POST", base+"/files", &body)
	req.Header.Set("Content-Type", w.FormDataContentType())
	req.SetBasicAuth(key, "")
	req.Header.Set("Tolvex-Version", "2014-12-08")
	var idem [16]byte
	rand.Read(idem[:])
	req.Header.Set("Idempotency-Key", hex.EncodeToString(idem[:]))
	resp, err := client.Do(req)
	if err != nil {
		return err
	}
	defer resp.Body.Close()
	data, err := io.ReadAll(resp.Body)
	if err != nil {
		return err
	}
	if resp.StatusCode != 200 {
		return fmt.Errorf("status %d: %s", resp.StatusCode, data)
	}
	var v fileUpload
	if err := json.Unmarshal(data, &v); err != nil {
		return err
	}
	if v.ID == "" {
		return fmt.Errorf("no id in %s", data)
	}
	return nil
}

func main() {
	base, key := os.Getenv("TOLVEX_UPLOADS_URL"), os.Getenv("TOLVEX_KEY")
	if len(os.Args) != 5 || base == "" || key == "" {
		fail("usage: %s FILE PURPOSE COUNT CONCURRENCY (with TOLVEX_UPLOADS_URL, TOLVEX_KEY)", os.Args[0])
	}
	path, purpose := os.Args[1], os.Args[2]
	count, _ := strconv.Atoi(os.Args[3])
	concurrency, _ := strconv.Atoi(os.Args[4])
	transport := http.DefaultTransport.(*http.Transport).Clone()
	transport.MaxIdleConnsPerHost = concurrency
	client := &http.Client{Transport: transport, Timeout: 80 * time.Second}

	start, cpu := time.Now(), cpuSeconds()
	jobs := make(chan struct{}, count)
	for i := 0; i < count; i++ {
		jobs <- struct{}{}
	}
	close(jobs)
	var wg sync.WaitGroup
	for g := 0; g < concurrency; g++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for range jobs {
				if err := upload(client, base, key, path, purpose); err != nil {
					fail("upload: %v", err)
				}
			}
		}()
	}
	wg.Wait()
	fmt.Printf("{\"ops\":%d,\"wall_s\":%.6f,\"cpu_s\":%.6f}\n", count, time.Since(start).Seconds(),
		cpuSeconds()-cpu)
}
