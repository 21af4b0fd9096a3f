/* Constants of the SEV-ES/SEV-SNP guest interface shared by C++ and
 * assembly (MSRs, GHCB MSR-protocol codes, exit codes, reason codes). Values
 * from AMD's GHCB specification and the AMD64 Architecture Programmer's
 * Manual, vol. 2 (Secure Encrypted Virtualization). Usable from .S files. */
#pragma once

#define MSR_GHCB 0xc0010130           /* GHCB MSR: protocol word or GHCB page address */
#define MSR_SEV_STATUS 0xc0010131     /* read-only SEV feature status */
#define MSR_SVSM_CAA 0xc001f000       /* SVSM calling-area address */

#define SEV_STATUS_SEV 0x1
#define SEV_STATUS_SEV_ES 0x2
#define SEV_STATUS_SNP 0x4
/* SEV-SNP features this image can run with (bits 0, 1, 2, 7, 8, 9, 14, 17). */
#define SNP_FEATURES_SUPPORTED 0x24387

/* CPUID 0x8000001F: EAX bit 1 SEV, EAX bit 28 SVSM calling-area MSR, EBX[5:0] C-bit. */
#define CPUID_SEV_LEAF 0x8000001f
#define CPUID_SEV_EAX_SEV 0x2
#define CPUID_SEV_EAX_SVSM_CAA_MSR 0x10000000

/* GHCB MSR protocol: request and response codes in bits 11:0. */
#define GHCB_MSR_INFO_MASK 0xfff
#define GHCB_MSR_SEV_INFO_RESP 0x001
#define GHCB_MSR_SEV_INFO_REQ 0x002
#define GHCB_MSR_CPUID_REQ 0x004
#define GHCB_MSR_CPUID_RESP 0x005
#define GHCB_MSR_REG_GPA_REQ 0x012
#define GHCB_MSR_REG_GPA_RESP 0x013
#define GHCB_MSR_PSC_REQ 0x014
#define GHCB_MSR_PSC_RESP 0x015
#define GHCB_MSR_VMPL_REQ 0x016
#define GHCB_MSR_VMPL_RESP 0x017
#define GHCB_MSR_HV_FT_REQ 0x080
#define GHCB_MSR_HV_FT_RESP 0x081
#define GHCB_MSR_TERM_REQ 0x100

/* Highest and lowest GHCB protocol version this image speaks. */
#define GHCB_PROTOCOL_MIN 1
#define GHCB_PROTOCOL_MAX 2

/* SVM exit codes (the #VC error code and sw_exit_code). */
#define VMEXIT_EXCP_BASE 0x40
#define VMEXIT_EXCP_LAST 0x5f
#define VMEXIT_RDTSC 0x6e
#define VMEXIT_CPUID 0x72
#define VMEXIT_IOIO 0x7b
#define VMEXIT_RDTSCP 0x87
#define VMGEXIT_SNP_RUN_VMPL 0x80000018
#define VMGEXIT_TERM_REQUEST 0x8000fffe

/* Processor exception vectors; 29 is the VMM communication exception (#VC). */
#define VECTOR_NMI 2
#define VECTOR_PF 14
#define VECTOR_VC 29
