import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The page is embedded in the executable and served from memory, so the build writes one script bundle,
// one stylesheet and hashed asset names; the development server listens where the development shell looks.
export default defineConfig({
  plugins: [vue()],
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith('.css')) ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]',
      },
    },
  },
})
