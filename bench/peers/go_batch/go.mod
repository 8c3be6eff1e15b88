module tolvexbench/batchpeer

go 1.19
