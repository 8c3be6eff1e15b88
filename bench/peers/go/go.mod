module tolvexbench/peer

go 1.19
