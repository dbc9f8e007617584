# Every instruction of the i486 (the 80486DX: the integer unit and its
# on-chip FPU), in each form that objdump spells differently: register and
# memory operands, the three operand sizes, the prefixes, and the padding
# that the assembler lays between them. The instruction check's self-test
# assembles this file with -march=i486+387, so that the assembler vouches for
# each line, and holds the check's lists of mnemonics and registers to what
# objdump prints for it, no more and no less.
#
# Left out on purpose, although the assembler takes them for the i486:
# cpuid (only the later i486 models have it), rsm (only the SL models),
# ud0, ud1, ud2 and int1 (invalid or undocumented opcodes under later names),
# pause and the xacquire and xrelease prefixes (hints of later processors),
# and %cr4 (the Pentium's).

	.text

# --- integer arithmetic and logic -----------------------------------------

	.irp op, add, adc, sub, sbb, and, or, xor, cmp
	\op	%eax, %ebx
	\op	%ax, %bx
	\op	%al, %bl
	\op	(%eax), %ebx
	\op	(%eax), %bx
	\op	(%eax), %bl
	\op	%ebx, (%eax)
	\op	%bx, (%eax)
	\op	%bl, (%eax)
	\op	$1, %eax
	\op	$0x1000, %eax
	\op	$0x1000, %ebx
	\op	$1, %ax
	\op	$0x1000, %bx
	\op	$1, %al
	\op	$1, %bl
	\op\()b	$1, (%eax)
	\op\()w	$1, (%eax)
	\op\()w	$0x1000, (%eax)
	\op\()l	$1, (%eax)
	\op\()l	$0x1000, (%eax)
	.endr

	test	%eax, %ebx
	test	%ax, %bx
	test	%al, %bl
	test	%ebx, (%eax)
	test	$1, %eax
	test	$1, %ax
	test	$1, %al
	test	$1, %ebx
	testb	$1, (%eax)
	testw	$1, (%eax)
	testl	$1, (%eax)

	.irp op, not, neg, inc, dec, mul, imul, div, idiv
	\op	%eax
	\op	%ax
	\op	%al
	\op\()b	(%eax)
	\op\()w	(%eax)
	\op\()l	(%eax)
	.endr
	imul	%eax, %ebx
	imul	(%eax), %bx
	imul	$3, %eax, %ebx
	imul	$0x1000, (%eax), %ebx
	imul	$3, %ax, %bx

	.irp op, rol, ror, rcl, rcr, shl, shr, sar
	\op	%eax
	\op	$3, %ax
	\op	%cl, %al
	\op\()b	(%eax)
	\op\()w	$3, (%eax)
	\op\()l	%cl, (%eax)
	.endr

	.irp op, shld, shrd
	\op	$3, %eax, %ebx
	\op	%cl, %ax, %bx
	\op	$3, %eax, (%ebx)
	\op	%cl, %ax, (%ebx)
	.endr

	.irp op, bt, bts, btr, btc
	\op	%eax, %ebx
	\op	%ax, (%ebx)
	\op	$3, %eax
	\op\()w	$3, (%eax)
	\op\()l	$3, (%eax)
	.endr

	bsf	%eax, %ebx
	bsf	(%eax), %bx
	bsr	%eax, %ebx
	bsr	(%eax), %bx

	.irp cc, o, no, b, ae, e, ne, be, a, s, ns, p, np, l, ge, le, g
	set\cc	%al
	set\cc	(%eax)
	.endr

	aaa
	aas
	daa
	das
	aam
	aam	$16
	aad
	aad	$16
	cbw
	cwde
	cwd
	cdq

# --- moves ------------------------------------------------------------------

	mov	%eax, %ebx
	mov	%ax, %bx
	mov	%al, %bl
	mov	(%eax), %ebx
	mov	%bx, (%eax)
	mov	%bl, (%eax)
	mov	0x1000, %eax
	mov	%ax, 0x1000
	mov	0x1000, %al
	mov	$0x1000, %eax
	mov	$1, %ax
	mov	$1, %bl
	movb	$1, (%eax)
	movw	$1, (%eax)
	movl	$1, (%eax)

	.irp sreg, es, cs, ss, ds, fs, gs
	mov	%\sreg, %eax
	mov	%\sreg, (%eax)
	.endr
	.irp sreg, es, ss, ds, fs, gs
	mov	%eax, %\sreg
	mov	(%eax), %\sreg
	.endr

	.irp creg, cr0, cr2, cr3
	mov	%\creg, %eax
	mov	%eax, %\creg
	.endr
	.irp dreg, db0, db1, db2, db3, db4, db5, db6, db7
	mov	%\dreg, %eax
	mov	%eax, %\dreg
	.endr
	.irp treg, tr3, tr4, tr5, tr6, tr7
	mov	%\treg, %eax
	mov	%eax, %\treg
	.endr

	movsbl	%al, %eax
	movsbl	(%eax), %eax
	movsbw	%al, %ax
	movsbw	(%eax), %ax
	movswl	%ax, %eax
	movswl	(%eax), %eax
	movzbl	%al, %eax
	movzbl	(%eax), %eax
	movzbw	%al, %ax
	movzbw	(%eax), %ax
	movzwl	%ax, %eax
	movzwl	(%eax), %eax

	xchg	%eax, %ebx
	xchg	%ebx, %ecx
	xchg	%ax, %bx
	xchg	%al, %bl
	xchg	%eax, (%ebx)
	xchg	%ax, (%ebx)
	xchg	%al, (%ebx)

	.irp reg, eax, ecx, edx, ebx, esp, ebp, esi, edi
	bswap	%\reg
	.endr
	.irp op, cmpxchg, xadd
	\op	%eax, %ebx
	\op	%ax, (%ebx)
	\op	%al, (%ebx)
	lock \op	%eax, (%ebx)
	.endr

	lea	0x10(%eax,%ebx,4), %ecx
	lea	(%eax), %cx
	.irp op, lds, les, lfs, lgs, lss
	\op	(%eax), %ebx
	\op	(%eax), %bx
	.endr

	lahf
	sahf
	clc
	stc
	cmc
	cld
	std
	cli
	sti

# --- the stack --------------------------------------------------------------

	push	%eax
	push	%ax
	push	$1
	push	$0x1000
	pushw	$1
	pushw	$0x1000
	pushl	(%eax)
	pushw	(%eax)
	pop	%eax
	pop	%ax
	popl	(%eax)
	popw	(%eax)
	.irp sreg, es, cs, ss, ds, fs, gs
	push	%\sreg
	pushw	%\sreg
	.endr
	.irp sreg, es, ss, ds, fs, gs
	pop	%\sreg
	popw	%\sreg
	.endr
	pusha
	pushaw
	popa
	popaw
	pushf
	pushfw
	popf
	popfw
	enter	$8, $0
	enter	$8, $1
	enterw	$8, $0
	leave
	leavew

# --- branches ---------------------------------------------------------------

0:
	.irp cc, o, no, b, ae, e, ne, be, a, s, ns, p, np, l, ge, le, g
	j\cc	0b
	j\cc	1f
	.endr
	.fill 0x100, 1, 0x90
1:
	jmp	0b
	jmp	2f
	jmp	*%eax
	jmp	*(%eax)
	jmpw	*%ax
	jmpw	*(%eax)
	ljmp	$8, $0x1000
	ljmpw	$8, $0x1000
	ljmp	*(%eax)
	ljmpw	*(%eax)
	call	0b
	call	*%eax
	call	*(%eax)
	callw	*%ax
	callw	*(%eax)
	lcall	$8, $0x1000
	lcallw	$8, $0x1000
	lcall	*(%eax)
	lcallw	*(%eax)
3:
	loop	3b
	loope	3b
	loopne	3b
	jecxz	3b
	jcxz	3b
	addr16 loop	3b
	addr16 loope	3b
	addr16 loopne	3b
	jmp	3b
2:
	ret
	ret	$4
	retw
	retw	$4
	lret
	lret	$4
	lretw
	lretw	$4
	iret
	iretw
	int	$0x21
	int3
	into
	bound	%eax, (%ebx)
	bound	%ax, (%ebx)

# --- strings ----------------------------------------------------------------

	.irp op, movs, cmps, lods, stos, scas, ins, outs
	\op\()b
	\op\()w
	\op\()l
	.endr
	rep movsb
	rep movsl
	rep stosb
	rep stosl
	rep lodsb
	rep insb
	rep outsl
	repe cmpsb
	repne cmpsl
	repe scasb
	repne scasl
	movsb	%es:(%esi), %es:(%edi)
	xlat

# --- ports ------------------------------------------------------------------

	in	$0x60, %al
	in	$0x60, %ax
	in	$0x60, %eax
	in	(%dx), %al
	in	(%dx), %ax
	in	(%dx), %eax
	out	%al, $0x80
	out	%ax, $0x80
	out	%eax, $0x80
	out	%al, (%dx)
	out	%ax, (%dx)
	out	%eax, (%dx)

# --- the system -------------------------------------------------------------

	.irp op, lgdt, sgdt, lidt, sidt
	\op	(%eax)
	.endr
	lldt	%ax
	lldt	(%eax)
	sldt	%eax
	sldt	(%eax)
	ltr	%ax
	ltr	(%eax)
	str	%eax
	str	(%eax)
	lmsw	%ax
	lmsw	(%eax)
	smsw	%eax
	smsw	(%eax)
	clts
	arpl	%ax, %bx
	arpl	%ax, (%eax)
	lar	%eax, %ebx
	lar	(%eax), %bx
	lsl	%eax, %ebx
	lsl	(%eax), %bx
	verr	%ax
	verr	(%eax)
	verw	%ax
	verw	(%eax)
	invd
	wbinvd
	invlpg	(%eax)
	hlt
	nop

# --- prefixes and addressing ------------------------------------------------

	lock incl	(%eax)
	lock addl	$1, (%eax)
	mov	%es:(%eax), %ebx
	mov	%cs:(%eax), %ebx
	mov	%ss:(%eax), %ebx
	mov	%ds:(%eax), %ebx
	mov	%fs:(%eax), %ebx
	mov	%gs:(%eax), %ebx
	mov	%fs:0x18, %eax
	mov	(%bx,%si), %eax
	mov	0x10(%ebp,%esi,8), %eax
	mov	(,%edi,2), %eax
	mov	(%esp), %eax
	mov	(%ebp), %eax
	mov	%esp, %ebp
	mov	%ecx, %edx
	mov	%edi, %esi
	mov	%sp, %bp
	mov	%cx, %dx
	mov	%di, %si
	mov	%ah, %bh
	mov	%ch, %dh
	mov	%cl, %dl
	ds ret
	rep ret
	data16 nop

# --- the FPU ----------------------------------------------------------------

	fld	%st(1)
	flds	(%eax)
	fldl	(%eax)
	fldt	(%eax)
	fst	%st(1)
	fsts	(%eax)
	fstl	(%eax)
	fstp	%st(1)
	fstps	(%eax)
	fstpl	(%eax)
	fstpt	(%eax)
	filds	(%eax)
	fildl	(%eax)
	fildll	(%eax)
	fists	(%eax)
	fistl	(%eax)
	fistps	(%eax)
	fistpl	(%eax)
	fistpll	(%eax)
	fbld	(%eax)
	fbstp	(%eax)
	fxch
	fxch	%st(2)

	.irp op, fadd, fsub, fsubr, fmul, fdiv, fdivr
	\op	%st(1), %st
	\op	%st, %st(1)
	\op\()s	(%eax)
	\op\()l	(%eax)
	\op\()p
	\op\()p	%st, %st(2)
	.endr
	.irp op, fiadd, fisub, fisubr, fimul, fidiv, fidivr, ficom, ficomp
	\op\()s	(%eax)
	\op\()l	(%eax)
	.endr
	.irp op, fcom, fcomp
	\op
	\op	%st(2)
	\op\()s	(%eax)
	\op\()l	(%eax)
	.endr
	fcompp
	fucom
	fucom	%st(2)
	fucomp	%st(2)
	fucompp
	ftst
	fxam

	.irp op, fchs, fabs, fsqrt, fscale, fprem, fprem1, frndint, fxtract
	\op
	.endr
	.irp op, fsin, fcos, fsincos, fptan, fpatan, f2xm1, fyl2x, fyl2xp1
	\op
	.endr
	.irp op, fld1, fldz, fldpi, fldl2e, fldl2t, fldlg2, fldln2
	\op
	.endr
	.irp reg, st(0), st(1), st(2), st(3), st(4), st(5), st(6), st(7)
	ffree	%\reg
	.endr
	fincstp
	fdecstp
	fnop

	finit
	fninit
	fclex
	fnclex
	fstcw	(%eax)
	fnstcw	(%eax)
	fldcw	(%eax)
	fstsw	%ax
	fstsw	(%eax)
	fnstsw	%ax
	fnstsw	(%eax)
	fstenv	(%eax)
	fnstenv	(%eax)
	fldenv	(%eax)
	fsave	(%eax)
	fnsave	(%eax)
	frstor	(%eax)
	fwait
	nop

# --- padding ----------------------------------------------------------------

	.irp gap, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
	.p2align 4
	.fill \gap, 1, 0xc3
	.endr
	.p2align 4
