// Reads every member of a ZIP archive with Go's archive/zip, which checks each member's CRC-32
// and sizes as it reaches the member's end.
//
//	go run zipcheck.go ARCHIVE
package main

import (
	"archive/zip"
	"fmt"
	"io"
	"os"
)

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: go run zipcheck.go ARCHIVE")
		os.Exit(2)
	}
	r, err := zip.OpenReader(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	defer r.Close()
	var total uint64
	for _, f := range r.File {
		rc, err := f.Open()
		if err != nil {
			fmt.Fprintf(os.Stderr, "%s: %v\n", f.Name, err)
			os.Exit(1)
		}
		n, err := io.Copy(io.Discard, rc)
		rc.Close()
		if err != nil {
			fmt.Fprintf(os.Stderr, "%s: %v\n", f.Name, err)
			os.Exit(1)
		}
		total += uint64(n)
	}
	fmt.Printf("%d members, %d bytes\n", len(r.File), total)
}
