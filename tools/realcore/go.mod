// The real proxy core, pinned: scripts/real-core builds this release of
// mihomo (linux and windows, amd64 v1) into a cache outside the repository.
// go.sum pins its checksum.
module lumora.dev/realcore

go 1.20

require github.com/metacubex/mihomo v1.19.30
