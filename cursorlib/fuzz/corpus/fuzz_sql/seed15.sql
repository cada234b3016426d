SELECT a % 2, N'O''Brien', 0x1F FROM t WHERE x IN (-1, +2.5, 3) -- don't
AND y !> 0